// The outside sender component: whether one is registered, and a sender made
// by it. Nothing in the kit registers one; an application (or a test) may.
#pragma once

namespace Korvex {
namespace VarEdovuradi {
class CMediaStreamSender;
}

namespace StreamApp {

// Whether a sender factory of class "Local" was registered when the first
// session of the process asked; the answer is kept for the process's life.
// Any thread.
bool sender_factory_available();

// A new sender from the registered factory (looked up again), not bound to
// a socket; null when none is registered or it makes none.
VarEdovuradi::CMediaStreamSender* create_outside_sender();

}  // namespace StreamApp
}  // namespace Korvex
