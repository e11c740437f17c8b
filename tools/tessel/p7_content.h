// Moving the encrypted content of an enveloped message out of the message
// and back in, so that the two can travel apart: the message keeps its
// ContentInfo, recipients and algorithms, and the encrypted content
// ([0] IMPLICIT OCTET STRING of the encrypted-content info) is a file of
// its own.
#ifndef TESSEL_TOOLS_TESSEL_P7_CONTENT_H
#define TESSEL_TOOLS_TESSEL_P7_CONTENT_H

#include <cstdint>
#include <vector>

namespace p7content {

using Bytes = std::vector<uint8_t>;

// Detach splits an enveloped or signed-and-enveloped message that carries
// its encrypted content into the message without it and the content
// bytes. False when the message is not of that shape or carries none.
bool Detach(const Bytes &msg, Bytes *without, Bytes *content);
// Attach puts content back into a message that carries none. False when
// the message is not of that shape or already carries content.
bool Attach(const Bytes &msg, const Bytes &content, Bytes *with);

}  // namespace p7content

#endif
