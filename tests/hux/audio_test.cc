// hux's volume against a real PulseAudio server with a null sink, started by the test.
#include <gtest/gtest.h>

#include "hux/desktop_session.h"
#include "testing/matchers.h"
#include "vesk/programs/programs.h"

namespace {

using testing_hux::Hux;
using testing_vesk::IsOk;

TEST(Audio, ReadsAndSetsTheOutputVolume) {
  // Missing gives a reason only when the sound server can't be run here, and the test is then
  // skipped rather than failed.
  if (auto why = testing_hux::SoundServer::Missing()) GTEST_SKIP() << *why;
  testing_hux::SoundServer sound;
  ASSERT_TRUE(sound.Start()) << sound.Error();
  namespace hux = vesk::programs::hux;

  struct Step {
    std::vector<std::string> argv;
    std::string want;
  };
  // The steps run in order against one server, and each expects the level the step before left:
  // 30, then +5 gives 35 and -10 gives 25. 150 is held at 100 and -300 at 0. Mute with no argument
  // reads back on, and toggle turns it off.
  const Step kSteps[] = {
      {hux::SetAudioVolume("30"), "30\n"},   {hux::AudioVolume(), "30\n"},
      {hux::SetAudioVolume("+5"), "35\n"},   {hux::SetAudioVolume("-10"), "25\n"},
      {hux::SetAudioVolume("150"), "100\n"},  // hux keeps the level within 0-100
      {hux::SetAudioVolume("-300"), "0\n"},  {hux::AudioMute("on"), "on\n"},
      {{"audio", "mute"}, "on\n"},           {hux::AudioMute("toggle"), "off\n"},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(base::Join(s.argv, " "));
    auto out = Hux(s.argv, sound.Env());
    EXPECT_THAT(out.status, IsOk()) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, s.want);
  }
  // The daemon's reading of the level.
  EXPECT_EQ(hux::ParseVolume(Hux(hux::AudioVolume(), sound.Env()).stdout_text), 0);

  // A word that is neither 0-100 nor a signed step fails with one line that quotes the bad value.
  auto bad = Hux(hux::SetAudioVolume("loud"), sound.Env());
  EXPECT_FALSE(bad.status.ok());
  EXPECT_EQ(bad.stderr_text, "hux: audio volume: the volume takes 0-100, +n or -n, not \"loud\"\n");
}

TEST(Audio, NoSoundServerIsAClearError) {
  if (auto why = testing_hux::SoundServer::Missing()) GTEST_SKIP() << *why;
  testing_vesk::TempDir dir;
  // PULSE_SERVER names a socket path inside an empty folder, so nothing answers there. pactl's
  // failure must come back behind the command prefix, on a single line.
  auto out = Hux({"audio", "volume"}, {"PULSE_SERVER=unix:" + dir.Join("none")});
  EXPECT_FALSE(out.status.ok());
  // rfind with position 0 matches only at the start, so this checks that stderr begins with the
  // prefix.
  EXPECT_EQ(out.stderr_text.rfind("hux: audio volume: pactl: ", 0), 0u) << out.stderr_text;
  EXPECT_EQ(std::count(out.stderr_text.begin(), out.stderr_text.end(), '\n'), 1);
}

}  // namespace
