#ifndef API_SRC_LOCAL_ANSWERS_H
#define API_SRC_LOCAL_ANSWERS_H

#include <functional>
#include <string>

#include "openapi/qzopenapi.h"

// The six Open API requests that a device reached through the device network
// library answers itself: record list and count, pan-tilt-zoom, password
// change, alarm push and upgrade. handled becomes false when the request goes
// to the service as usual (another kind, another platform); otherwise the
// result of request() (0 with resp->code set, or -1), where forward sends the
// request to the service for the two answers that are also forwarded.
// Caller's thread; blocks for the device's answers.
int answerLocally(QZOpenApi::qzopenapi_request* req, QZOpenApi::qzopenapi_response* resp,
                  const std::function<int()>& forward, bool* handled);

// The error text of a failed device-library login of serial: "NT" and the
// login manager's error number + 20000, at least five digits.
std::string loginErrorText(const std::string& serial);

// Longest press of a pan-tilt-zoom move between start and stop.
constexpr int kMaxPtzHoldMs = 10000;
// Most records one local record query may ask for.
constexpr long kMaxLocalRecords = 100000;

#endif
