// Stopping a long decode the way a batch's Cancel does: through the image's interrupt signal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct CancelledDecode {
    bool decoded = false;         // the decoder reported success
    std::string text;             // its last-error text
    bool raised = false;          // the decoder read far enough for the signal to go up
    size_t bytesRead = 0;         // what the decoder had read when it returned
    double stopMilliseconds = 0;  // from the signal to the decoder's return
};

// Decodes bytes with the format id and raises the image's interrupt signal as soon as the
// decoder has read more than startBytes of them: a point inside the picture's data that no
// timing decides, so a decoder that does not look at the signal finishes the picture.
CancelledDecode DecodeCancelledMidway(const std::vector<uint8_t>& bytes, uint32_t format, size_t startBytes);

}  // namespace kvtest
