#pragma once

// Names shared by the HTTP client layer and its callers: notifications, the error domain and
// the user-info keys of its errors.

#include <string>

// Posted on the main queue when an operation starts executing and when it finishes (or is
// paused); the object is the operation.
inline const std::string NetURLConnectionOperationStartedNotification =
    "com.vantor.tollivance.networking.operation.start";
inline const std::string NetURLConnectionOperationFinishedNotification =
    "com.vantor.tollivance.networking.operation.finish";

// Errors made by the HTTP layer for responses it does not accept.
inline const std::string NetHTTPErrorDomain = "NetHTTPErrorDomain";
inline constexpr long long NetHTTPErrorBadServerResponse = -1011;        // status not acceptable
inline constexpr long long NetHTTPErrorCannotDecodeContentData = -1016;  // content type not acceptable

// User-info keys of those errors (besides the platform's description, recovery suggestion and
// failing-URL keys). The values are the request and the response objects.
inline const std::string NetHTTPOperationFailingURLRequestErrorKey = "NetHTTPOperationFailingURLRequestErrorKey";
inline const std::string NetHTTPOperationFailingURLResponseErrorKey = "NetHTTPOperationFailingURLResponseErrorKey";
