// The stream application library's initialisation. Nothing of the library
// registers itself statically: the kit's RTSP players, obtainer and talker
// call StreamAppComponent before they first use the RTSP client, and from
// then on the library's components resolve by name (the client's decryption
// creator "IClientEncryptCreater", the transformat creator of the sessions'
// data sinks, ...).
#pragma once

namespace Korvex {
namespace StreamApp {

// Registers every factory of the library, each once per process, also when
// several threads make the first call at the same time; logs each step on
// every call. The registrations live to process exit. Any thread.
void StreamAppComponent();

}  // namespace StreamApp
}  // namespace Korvex
