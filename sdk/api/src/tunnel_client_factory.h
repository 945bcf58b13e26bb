// Makes the kit's P2P tunnel client the device connection engine's default.
#ifndef API_TUNNEL_CLIENT_FACTORY_H
#define API_TUNNEL_CLIENT_FACTORY_H

// Once per process; any thread.
void installTunnelClientFactory();

#endif
