// Whether the web view composites its pages on the GPU: off when the machine's GL is a software
// rasteriser, whose compositing costs more than it saves; a setting in the environment forces either.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarro::platform {

// The environment setting that forces the choice: "on" or "off".
inline constexpr const char* kCompositingVariable = "QUARRO_ACCELERATED_COMPOSITING";

enum class Compositing {
  WebKitDefault,  // the web view decides, as it does on a GPU
  Always,         // forced on by the setting
  Never,          // no GPU to composite on, or forced off
};

struct CompositingChoice {
  Compositing mode = Compositing::WebKitDefault;
  // Why, in words for the start-up log.
  std::string reason;
};

// True for the GL renderer names of Mesa's software rasterisers (llvmpipe, softpipe, swrast) and the
// like; a hardware driver's name is false.
bool is_software_renderer(std::string_view renderer);

// The choice from the renderer the machine's GL reports (nullopt: no GL at all) and the setting's
// value (nullopt: unset). A setting other than "on" or "off" is left aside and said so in the reason.
CompositingChoice choose_compositing(const std::optional<std::string>& renderer,
                                     std::optional<std::string_view> setting);

// The renderer string (GL_RENDERER) of a context on the display the web view would use: the X or
// Wayland display when one is set, else a display without a window system. nullopt when EGL has no
// display or context to give. Loads the GL driver, so it costs some milliseconds.
std::optional<std::string> probe_gl_renderer();

// choose_compositing for this machine and process environment; probes GL only when the setting
// does not decide.
CompositingChoice compositing_for_this_machine();

// The start-up log line of a choice.
std::string compositing_log_line(const CompositingChoice& choice);

}  // namespace quarro::platform
