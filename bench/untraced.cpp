// A frame_trace that writes nothing, linked ahead of the codec's own into
// bench_decoder_untraced.
#include "frame_codec.h"

void frame_trace(const char *, ...) {}
