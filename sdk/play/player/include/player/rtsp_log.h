#ifndef PLAYER_RTSP_LOG_H
#define PLAYER_RTSP_LOG_H

// The media toolkit's log joins the SDK log under the module "RTSP".

// Writes one toolkit line to the SDK log at DEBUG level; -1 for a null text,
// else 0. Any thread.
int rtspLogCallBack(const char* text);

// The toolkit log set-up of the RTSP players: debugger output off, console
// output off unless keepConsole, the hook above, level 2. Any thread.
void setupRtspToolkitLog(bool keepConsole);

#endif
