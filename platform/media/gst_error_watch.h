// Errors that never reach a pipeline's bus.
//
// A decoding bin tries the elements it plugs with their errors held back, so that a candidate
// that fails can give way to the next one. It lets go of that filter only after it has set the
// element to PAUSED, but a demuxer reading in pull mode starts its streaming thread inside that
// state change: a corrupt file makes it post its error before the filter is gone, the bin keeps
// the error to itself, and the pipeline waits for a preroll that never comes.
//
// In a pipeline marked with `watchPipelineErrors`, every demuxer that a decoding bin adds posts
// through a relay: the relay passes each message on to the bin as before, and an error that does
// not come out at the pipeline's bus is brought onto it as an application message
// `kUnforwardedErrorMessage`, whose field "original" holds the error message and whose field
// "committed" tells whether the demuxer was in PAUSED or on its way there when it posted.
// Whether such an error counts is the bus handler's call (`unforwardedErrorVerdict`): errors of a
// candidate that the bin threw out, or held back while trying it in READY, do not.
//
// Threads: `watchPipelineErrors` on the thread that builds the pipeline, before it leaves NULL
// (it takes the pipeline bus's sync handler); relays run on whichever thread posts;
// `unforwardedErrorVerdict` on the thread that handles the bus.
#pragma once

#include <gst/gst.h>

namespace platform::media_detail {

inline constexpr char kUnforwardedErrorMessage[] = "vn-unforwarded-error";

// Makes the errors that bins inside `pipeline` (a top-level pipeline) keep back reach its bus.
void watchPipelineErrors(GstElement* pipeline);

enum class UnforwardedError {
  counts,   // the element is still in the pipeline, in PAUSED or above: nothing will recover it
  pending,  // the element is still changing state: ask again later
  ignored,  // a candidate that the bin threw out or let through despite it
};

// The verdict on the error of `message` (a kUnforwardedErrorMessage) in `pipeline` now.
UnforwardedError unforwardedErrorVerdict(GstElement* pipeline, GstMessage* message);

// The original error message carried by `message` (a kUnforwardedErrorMessage), not owned.
GstMessage* unforwardedErrorOriginal(GstMessage* message);

}  // namespace platform::media_detail
