#include "platform/compositing.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarro::platform {
namespace {

struct Case {
  const char* name;
  std::optional<std::string> renderer;
  std::optional<std::string_view> setting;
  Compositing expected;
};

TEST(Compositing, SoftwareRasterisersTurnItOffAndTheSettingForcesEither) {
  const Case cases[] = {
      {"llvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", std::nullopt, Compositing::Never},
      {"softpipe", "softpipe", std::nullopt, Compositing::Never},
      {"classic swrast", "Mesa X11 swrast", std::nullopt, Compositing::Never},
      {"SwiftShader", "Google SwiftShader", std::nullopt, Compositing::Never},
      {"no GL at all", std::nullopt, std::nullopt, Compositing::Never},
      {"a GPU", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", std::nullopt, Compositing::WebKitDefault},
      {"another GPU", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", std::nullopt,
       Compositing::WebKitDefault},
      {"forced on over llvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", "on", Compositing::Always},
      {"forced on without GL", std::nullopt, "ON", Compositing::Always},
      {"forced off on a GPU", "NVIDIA GeForce RTX 3060/PCIe/SSE2", "off", Compositing::Never},
      {"an unknown setting leaves the GPU's default", "NVIDIA GeForce RTX 3060/PCIe/SSE2", "yes",
       Compositing::WebKitDefault},
      {"an unknown setting leaves llvmpipe off", "llvmpipe (LLVM 15.0.6, 256 bits)", "", Compositing::Never},
  };
  for (const auto& c : cases) {
    const auto choice = choose_compositing(c.renderer, c.setting);
    EXPECT_EQ(choice.mode, c.expected) << c.name << ": " << choice.reason;
    EXPECT_FALSE(choice.reason.empty()) << c.name;
  }
}

TEST(Compositing, TheLogLineSaysTheChoiceAndWhy) {
  EXPECT_EQ(compositing_log_line(choose_compositing("llvmpipe (LLVM 15.0.6, 256 bits)", std::nullopt)),
            "accelerated compositing: off (software renderer \"llvmpipe (LLVM 15.0.6, 256 bits)\")");
  EXPECT_EQ(compositing_log_line(choose_compositing(std::nullopt, "on")),
            "accelerated compositing: on (QUARRO_ACCELERATED_COMPOSITING=on)");
  EXPECT_EQ(compositing_log_line(choose_compositing("AMD Radeon RX 6600", "maybe")),
            "accelerated compositing: the web view's default (GPU renderer \"AMD Radeon RX 6600\"; "
            "QUARRO_ACCELERATED_COMPOSITING=\"maybe\" left aside, it takes on or off)");
}

// Mesa told to render in software answers with its software rasteriser's name, GPU or not.
TEST(Compositing, MesaInSoftwareIsFoundByTheProbe) {
  for (const char* driver : {"llvmpipe", "softpipe"}) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("GALLIUM_DRIVER", driver, 1);
    unsetenv(kCompositingVariable);
    const auto renderer = probe_gl_renderer();
    ASSERT_TRUE(renderer) << driver << ": EGL gave no renderer";
    EXPECT_NE(renderer->find(driver), std::string::npos) << *renderer;
    EXPECT_EQ(compositing_for_this_machine().mode, Compositing::Never) << driver;
    setenv(kCompositingVariable, "on", 1);
    EXPECT_EQ(compositing_for_this_machine().mode, Compositing::Always) << driver;
  }
  unsetenv(kCompositingVariable);
  unsetenv("GALLIUM_DRIVER");
  unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

}  // namespace
}  // namespace quarro::platform
