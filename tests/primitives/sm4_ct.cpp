// Run under valgrind's memcheck: the key, the round keys and the text are
// marked undefined, so every branch and every memory index that depends on
// them is reported as a use of an uninitialised value, and the run fails
// (--error-exitcode). One version of SM4 per run, named by the argument:
//
//   sm4_ct <version>   every operation of that version (it must be the
//                      version that runs, else the program fails)
//   sm4_ct table       a table look-up indexed by the key: memcheck must
//                      report it (the test that runs this expects failure)
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "primitives/cpu_features.h"
#include "primitives/sm4.h"
#include "tests/primitives/sm4_versions.h"

namespace {

uint8_t g_sink;

// Every operation over lengths that reach each code shape: the single
// block, partial and whole sets of the widest version, two sets at once.
void RunAll()
{
    uint8_t key[SM4_KEY_BYTES], iv[SM4_BLOCK_BYTES];
    static uint8_t text[40 * SM4_BLOCK_BYTES], out[sizeof text];
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<uint8_t>(i * 29 + 3);
    for (size_t i = 0; i < sizeof text; ++i)
        text[i] = static_cast<uint8_t>(i * 7);
    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
    VALGRIND_MAKE_MEM_UNDEFINED(text, sizeof text);

    Sm4Key enc, dec;
    Sm4_SetKey(key, true, &enc);
    Sm4_SetKey(key, false, &dec);
    VALGRIND_MAKE_MEM_UNDEFINED(&enc, sizeof enc);
    VALGRIND_MAKE_MEM_UNDEFINED(&dec, sizeof dec);

    Sm4_Block(&enc, text, out);
    Sm4_Block(&dec, out, out);
    const size_t blocks[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40};
    for (size_t n : blocks) {
        const size_t cb = n * SM4_BLOCK_BYTES;
        Sm4_Ecb(&enc, text, out, cb);
        Sm4_Ecb(&dec, out, out, cb);
        memset(iv, 0x5C, sizeof iv);
        VALGRIND_MAKE_MEM_UNDEFINED(iv, sizeof iv);
        Sm4_CbcEncrypt(&enc, iv, text, out, cb);
        Sm4_CbcDecrypt(&dec, iv, out, out, cb);
    }
    Sm4_Wipe(&enc);
    Sm4_Wipe(&dec);
}

// The fault the check is there to catch: a table look-up with a key byte
// as the index.
void TableLookup()
{
    static const uint8_t table[256] = {0xD6, 0x90, 0xE9, 0xFE};
    uint8_t key[SM4_KEY_BYTES] = {1, 2, 3};
    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
    uint8_t acc = 0;
    for (uint8_t b : key)
        acc ^= table[b];
    VALGRIND_MAKE_MEM_DEFINED(&acc, sizeof acc);
    g_sink = acc;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: sm4_ct <version>|table\n");
        return 2;
    }
    const std::string want = argv[1];
    if (want == "table") {
        TableLookup();
        return 0;
    }
    for (const Sm4Version& v : kSm4Versions) {
        if (want != v.name)
            continue;
        Cpu_Restrict(v.allowed);
        if (want != Sm4_PathName()) {
            fprintf(stderr, "version %s asked for, %s runs\n", v.name, Sm4_PathName());
            return 2;
        }
        RunAll();
        return 0;
    }
    fprintf(stderr, "no version %s here\n", want.c_str());
    return 2;
}
