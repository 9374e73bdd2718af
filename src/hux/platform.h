// The system facts and actions of hux that are not about windows: sound, power, memory, disks,
// processes, files, and starting things. Each platform fills these in in its own files
// (audio_linux.cc, system_linux.cc, actions_linux.cc on Linux). Every function answers with
// the text the command prints, or an error whose text is the reason.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace hux {

// --- Sound ---------------------------------------------------------------------------------
// The output level 0-100 of the default output.
base::Result<int> OutputVolume(const base::Context& ctx);
// Sets the level: "30" absolute, "+5" and "-10" relative; the result is kept within 0-100.
// Returns the new level.
base::Result<int> SetOutputVolume(const base::Context& ctx, std::string_view level);
// "on" when the default output is muted, else "off".
base::Result<std::string> OutputMute(const base::Context& ctx);
// "on", "off" or "toggle"; returns the new state.
base::Result<std::string> SetOutputMute(const base::Context& ctx, std::string_view state);

// --- Read-only facts (the agent's `machine` commands) ----------------------------------------
base::Result<std::string> BatteryStatus();
base::Result<std::string> PowerStatus();
base::Result<std::string> SystemInfo();
base::Result<std::string> SystemMemory();
base::Result<std::string> SystemLoad(const base::Context& ctx);
base::Result<std::string> SystemUptime();
base::Result<std::string> SystemThermal();
base::Result<std::string> DiskList();
base::Result<std::string> TrashSize(const base::Context& ctx);
base::Result<std::string> DownloadsNewest(std::string_view extension);
base::Result<std::string> FileRecent();
base::Result<std::string> ProcessList(const base::Context& ctx, std::string_view sort, int64_t top);
base::Result<std::string> ProcessFind(std::string_view name);
base::Result<std::string> NetworkStatus();
base::Result<std::string> NetworkPorts();
base::Result<std::string> NetworkVpnStatus();
base::Result<std::string> DisplayBrightness();
base::Result<std::string> PackageList();
base::Result<std::string> FontList(const base::Context& ctx);

// --- Actions ---------------------------------------------------------------------------------
// Opens an http(s) URL or an existing document or folder (never a program) with the desktop's
// default application.
base::Result<std::string> Open(const base::Context& ctx, std::string_view target);
// Posts a desktop notification with `title` and `text`.
base::Result<std::string> Notify(const base::Context& ctx, std::string_view title,
                                 std::string_view text);
// Starts the application whose desktop entry id or name is `app`.
base::Result<std::string> Launch(const base::Context& ctx, std::string_view app);
// Stops (SIGTERM) the process `target` (a pid) or every process of this user whose name is
// exactly `target`.
base::Result<std::string> KillProcess(std::string_view target);
// Sets the screen brightness: "0"-"100", "+n", "-n".
base::Result<std::string> SetDisplayBrightness(std::string_view level);

}  // namespace hux
