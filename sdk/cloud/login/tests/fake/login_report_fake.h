// Recording fake of the login manager, the report manager and the upgrade
// client. Link the object library login_report_fake into a test: its
// definitions replace the libraries' weak ones. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qzfake {

// Calls in order, one text each, arguments joined by '|':
//   "login.init|server|port|user|password", "login.unInit",
//   "login.addDevices|json", "login.getP2PPort|json|wait",
//   "login.getP2PPort|sn|port|wait", "login.getNetSDKHandler|json|wait",
//   "login.getErrNo|sn", "report.init|server|port|https|timeout",
//   "report.getStreamMode|device|channel|stream",
//   "upgrade|host|port|https|device|user|password".
std::vector<std::string> calls();
void reset();  // forgets the calls and restores the default answers

// Scripted answers (defaults: handle 0, port 0, errNo -1, no stream mode,
// upgrade fails).
void setNetSDKHandle(int handle);
void setP2PPort(uint16_t port);
void setErrNo(int16_t errNo);
void setStreamMode(bool decided, int mode);
void setUpgradeAnswer(bool ok, const std::string& body);

}  // namespace qzfake
