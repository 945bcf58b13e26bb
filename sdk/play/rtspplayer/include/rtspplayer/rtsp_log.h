#ifndef RTSPPLAYER_RTSP_LOG_H
#define RTSPPLAYER_RTSP_LOG_H

// The media toolkit's log joins the SDK log under the module "RTSP".

// Writes one toolkit line to the SDK log at DEBUG level; -1 for a null text,
// else 0. Any thread.
int rtspLogCallBack(const char* text);

// The toolkit log set-up of the RTSP players: level 2, debugger output off,
// console output on, which for the toolkit log is the kit log (module "RTSP",
// the SDK log's file); keepConsole changes nothing since the console is no
// longer the program's. Any thread.
void setupRtspToolkitLog(bool keepConsole);

#endif
