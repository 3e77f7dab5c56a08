#include "platform/url_opener.h"

#include "base/process.h"
#include "base/try.h"

namespace quarro::platform {

std::expected<void, std::string> open_url_in_browser(std::string_view url) {
  ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {std::string(url)};
  spec.in = ProcessSpec::Stdio::Inherit;
  spec.out = ProcessSpec::Stdio::Inherit;
  spec.err = ProcessSpec::Stdio::Inherit;
  auto child = QUARRO_TRY(ChildProcess::spawn(spec));
  // Not waited for: a detached child is reaped in the background and its status discarded.
  child.detach();
  return {};
}

}  // namespace quarro::platform
