/*
 * Settles which audio sink a pipeline gets. audioOutputWithEnvironment turns a request into a
 * choice, and makeAudioSink builds the element for it, probing the machine only if the choice is
 * still automatic. The probe's answer lasts for the life of the process, so a device plugged in
 * later goes unnoticed.
 */
#include "platform/media/gst_audio_output.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/media/gst_holders.h"

namespace platform::media_detail {
namespace {

// Whether the machine has a working audio output: autoaudiosink finds a real device, not its
// fake fallback.
bool machineHasAudioOutput() {
  static std::once_flag once;
  static bool has = false;
  std::call_once(once, [] {
    auto sink = adoptFloating(gst_element_factory_make("autoaudiosink", nullptr));
    if (!sink) return;
    // autoaudiosink picks its child sink on the way to READY; before that there would be nothing
    // to iterate.
    if (gst_element_set_state(sink.get(), GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
      GstIteratorPtr it(gst_bin_iterate_elements(GST_BIN(sink.get())));
      GValue v = G_VALUE_INIT;
      bool real = false;
      while (gst_iterator_next(it.get(), &v) == GST_ITERATOR_OK) {
        GstElement* child = GST_ELEMENT(g_value_get_object(&v));
        GstElementFactory* f = gst_element_get_factory(child);
        const std::string_view name = f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
        if (name.find("fake") == std::string_view::npos) real = true;
        g_value_reset(&v);
      }
      g_value_unset(&v);
      has = real;
    }
    // Also reached when READY failed: an element has to be back in NULL before its last reference
    // goes.
    gst_element_set_state(sink.get(), GST_STATE_NULL);
  });
  return has;
}

}  // namespace

AudioOutput audioOutputWithEnvironment(AudioOutput requested) {
  if (requested != AudioOutput::automatic) return requested;
  const char* env = std::getenv("VN_MEDIA_AUDIO");
  const std::string_view mode = env ? env : "";
  if (mode == "silent") return AudioOutput::silent;
  if (mode == "device") return AudioOutput::device;
  return AudioOutput::automatic;
}

GstElement* makeAudioSink(AudioOutput output) {
  const bool device = output == AudioOutput::device ||
                      (output == AudioOutput::automatic && machineHasAudioOutput());
  if (device) {
    if (GstElement* s = gst_element_factory_make("autoaudiosink", nullptr)) return s;
  }
  // Keeps the pipeline clock running at real time with no device.
  GstElement* s = gst_element_factory_make("fakesink", nullptr);
  // fakesink does not sync by default and would swallow audio as fast as it arrives.
  if (s) g_object_set(s, "sync", TRUE, "enable-last-sample", FALSE, nullptr);
  return s;
}

}  // namespace platform::media_detail
