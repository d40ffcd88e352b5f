// One road for a codec that runs inside another: each attempt of the dispatch, the JPEG 2000
// or PNM codec picked by content, the PNG inside an icon, the JPEG or PNG inside a bitmap.
// The inner codec decodes with the outer image's settings (options, frame wish, interrupt and
// the batch's cancel signal, so a Cancel reaches an embedded picture too) and a damage note
// of its own; on success the outer image takes its picture over.
#pragma once

#include "image/KvImage.h"

// What a failed inner decode hands the outer image.
enum class InnerFailure : uint8_t {
    Drop,           // nothing: the outer image says why itself (or tries something else)
    Text,           // the inner codec's text
    TextAndFrames,  // the text and the number of frames the inner codec saw
};

// step (inner) runs the inner codec's decode or header step on a fresh codec object.
template <class Step>
bool RunInnerDecode(KvImage& outer, KvImage& inner, bool takeFrames, InnerFailure failure, Step&& step)
{
    inner.CopySettings(outer);
    inner.Info().damage[0] = 0;
    if (step(inner)) return outer.TakeOver(inner, takeFrames);
    if (failure != InnerFailure::Drop) outer.SetLastError(inner.LastError());
    if (failure == InnerFailure::TextAndFrames) outer.Info().frameCount = inner.FrameCount();
    return false;
}
