// A netplay session over ICE: the agent becomes the session's transport, its signals go to the
// session's on_signal callback, and every pump runs the relay fallback and drains the agent.
#pragma once

#include "netplay/ice/rnet_ice.h"
#include "netplay/rnet/rnet_session.h"

extern "C" {

// Replaces an older agent, creates one from `config`, attaches it as the transport, stamps the
// ICE start and starts gathering; the handshake waits (state 0) until the agent completes.
// 0, or -1 when the agent cannot be created or cannot gather.
int rnet_session_start_ice(RNetSession* session, const RNetIceConfig* config);

}  // extern "C"
