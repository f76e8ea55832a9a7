#pragma once
// The desktop shell's configuration: the application's identity, the one window that
// exists at start, how the launcher page is loaded and what it may load in turn, and
// which of the shell's own operations each window's page may call. These are data;
// src/desktop turns them into windows and checks.
#include <array>
#include <string_view>

#include "reraduz_build.hpp"

namespace reraduz::shell_config {

// ---- The launcher window (created at start; exactly one). Its label stays "setup":
// the launcher page addresses itself by it. ----
inline constexpr std::string_view kLauncherLabel = "setup";
inline constexpr std::string_view kLauncherTitle = build::kProductName;  // "Ingrove Reraduz"
inline constexpr int kLauncherWidth = 940;
inline constexpr int kLauncherHeight = 680;
inline constexpr int kLauncherMinWidth = 720;
inline constexpr int kLauncherMinHeight = 560;
// Centred, resizable, maximizable, minimizable, closable, decorated, visible and
// focused at creation, not full screen, not always on top; follows the system theme.

// ---- Harness windows (created at run time by the launcher page) ----
// A window is a harness window exactly when its label is longer than 7 characters
// and begins with this prefix.
inline constexpr std::string_view kHarnessLabelPrefix = "reraduz-";
inline constexpr int kHarnessWidth = 1280;
inline constexpr int kHarnessHeight = 860;
// The title the page gives a harness window ends with this suffix.
inline constexpr std::string_view kHarnessTitleSuffix = " \u2014 Ingrove Reraduz";

// ---- The launcher page ----
// Assets compiled into the program (GResource, built from shell/dist), served under
// this scheme and host. index.html is the document.
inline constexpr std::string_view kScheme = "reraduz";
inline constexpr std::string_view kPageOrigin = "reraduz://app";
inline constexpr std::string_view kPageUrl = "reraduz://app/index.html";
// Where the assets live inside the compiled resource bundle.
inline constexpr std::string_view kResourcePrefix = "/io/ingrove/reraduz/app";
inline constexpr std::string_view kIconResource = "/io/ingrove/reraduz/icons/32x32.png";
inline constexpr std::string_view kAboutIconResource = "/io/ingrove/reraduz/icons/128x128.png";
// Development builds configured with RERADUZ_DEV_SERVER=ON load the page from the
// local development server instead (Vite, shell/); release builds have no such switch.
inline constexpr std::string_view kDevServerUrl = "http://localhost:5273/";

// Sent with every response of the page's scheme (one line, exactly).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*";

// ---- Page permissions ----
// The bridge (script-message handler `reraduz`) exists only in the launcher window,
// and only a page loaded from the page origin above may use it. Through it the page
// may call the program's commands and exactly these shell operations; a harness
// window has no bridge at all and cannot load the page's scheme.
inline constexpr std::string_view kBridgeName = "reraduz";
inline constexpr std::array<std::string_view, 6> kGrantedOperations = {
    "window.exists",      // find an open window by label
    "window.focus",       // show and focus a window
    "window.create",      // create a harness web-view window
    "window.hide",        // hide a window (the page hides itself)
    "dialog.pickFolder",  // the native folder picker: directories only, one
    "opener.openUrl",     // open an https address in the default browser
};
inline constexpr std::string_view kPickFolderTitle = "Choose a project folder";

// ---- Packaged files ----
// icons/32x32.png (also the default window icon), icons/128x128.png,
// icons/128x128@2x.png, icons/icon.icns, icons/icon.ico; the runtime
// binaries/ingrove-node and the harness under resources/reraduz/ (see lib/startup.hpp);
// packaging/: the freedesktop entry, and for macOS Info.plist (minimum 10.13) and the
// entitlements of the hardened runtime.

}  // namespace reraduz::shell_config
