// tessel decode-text: the binary form of a hexadecimal or Base64 text, as
// the library classifies it; binary input is copied unchanged.
#include <cstdio>
#include <vector>

#include "cryptlib/algs/text_encodings.h"
#include "tools/common/cli.h"

namespace {

int RunDecodeText(const cli::Args &args) {
  if (args.positional.size() != 2) return cli::UsageError("expected IN and OUT");
  std::vector<uint8_t> data;
  if (!cli::ReadFile(args.positional[0], &data)) return cli::Fail("cannot read " + args.positional[0]);
  if (data.size() > 0xFFFFFFFFu) return cli::Fail(args.positional[0] + " is too large");
  DerBlob blob{static_cast<uint32_t>(data.size()), data.data()};
  uint32_t rc = Crypt_StringToBinary(&blob);
  if (rc != 0) return cli::FailCode("decoding " + args.positional[0], rc);
  FILE *out = fopen(args.positional[1].c_str(), "wb");
  if (out == nullptr) return cli::Fail("cannot create " + args.positional[1]);
  bool ok = fwrite(blob.pb, 1, blob.cb, out) == blob.cb;
  ok = fclose(out) == 0 && ok;
  if (!ok) return cli::Fail("cannot write " + args.positional[1]);
  return 0;
}

TOOL_COMMAND(cli::Command{"decode-text", "write the binary form of a hexadecimal or Base64 text",
                          "IN OUT   (binary input is copied unchanged)", {}, RunDecodeText});

}  // namespace
