// A codec's header step runs the front of its own decode path, so the two cannot disagree on
// what a file is: while the step runs, the path stops where it has read the header, fills the
// CodecHeader and returns success before it allocates a pixel.
#pragma once

#include "image/CodecHeader.h"

class HeaderStep {
public:
    explicit operator bool() const { return target != nullptr; }
    CodecHeader* operator->() const { return target; }
    CodecHeader& operator*() const { return *target; }

    template <class Decode>
    bool Run(CodecHeader& found, Decode&& decode)
    {
        found = CodecHeader{};
        target = &found;
        struct Reset {
            CodecHeader*& target;
            ~Reset() { target = nullptr; }
        } reset{target};
        return decode();
    }

private:
    CodecHeader* target = nullptr;
};
