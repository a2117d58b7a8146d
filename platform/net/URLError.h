#pragma once

// Codes of the URL-loading error domain ("NSURLErrorDomain", kURLErrorDomain in
// platform/foundation/Error.h) and the helper that builds such errors.

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"

namespace platform {

inline constexpr long long kURLErrorUnknown = -1;
inline constexpr long long kURLErrorCancelled = -999;
inline constexpr long long kURLErrorBadURL = -1000;
inline constexpr long long kURLErrorTimedOut = -1001;
inline constexpr long long kURLErrorUnsupportedURL = -1002;
inline constexpr long long kURLErrorCannotFindHost = -1003;
inline constexpr long long kURLErrorCannotConnectToHost = -1004;
inline constexpr long long kURLErrorNetworkConnectionLost = -1005;
inline constexpr long long kURLErrorDNSLookupFailed = -1006;
inline constexpr long long kURLErrorHTTPTooManyRedirects = -1007;
inline constexpr long long kURLErrorResourceUnavailable = -1008;
inline constexpr long long kURLErrorNotConnectedToInternet = -1009;
inline constexpr long long kURLErrorRedirectToNonExistentLocation = -1010;
inline constexpr long long kURLErrorBadServerResponse = -1011;
inline constexpr long long kURLErrorUserCancelledAuthentication = -1012;
inline constexpr long long kURLErrorUserAuthenticationRequired = -1013;
inline constexpr long long kURLErrorZeroByteResource = -1014;
inline constexpr long long kURLErrorCannotDecodeRawData = -1015;
inline constexpr long long kURLErrorCannotDecodeContentData = -1016;
inline constexpr long long kURLErrorCannotParseResponse = -1017;
inline constexpr long long kURLErrorRequestBodyStreamExhausted = -1021;
inline constexpr long long kURLErrorFileDoesNotExist = -1100;
inline constexpr long long kURLErrorFileIsDirectory = -1101;
inline constexpr long long kURLErrorNoPermissionsToReadFile = -1102;
inline constexpr long long kURLErrorDataLengthExceedsMaximum = -1103;
inline constexpr long long kURLErrorSecureConnectionFailed = -1200;
inline constexpr long long kURLErrorServerCertificateHasBadDate = -1201;
inline constexpr long long kURLErrorServerCertificateUntrusted = -1202;
inline constexpr long long kURLErrorServerCertificateHasUnknownRoot = -1203;
inline constexpr long long kURLErrorServerCertificateNotYetValid = -1204;
inline constexpr long long kURLErrorClientCertificateRejected = -1205;
inline constexpr long long kURLErrorClientCertificateRequired = -1206;
inline constexpr long long kURLErrorCannotLoadFromNetwork = -2000;
inline constexpr long long kURLErrorCannotCreateFile = -3000;
inline constexpr long long kURLErrorCannotOpenFile = -3001;
inline constexpr long long kURLErrorCannotCloseFile = -3002;
inline constexpr long long kURLErrorCannotWriteToFile = -3003;
inline constexpr long long kURLErrorCannotRemoveFile = -3004;
inline constexpr long long kURLErrorCannotMoveFile = -3005;
// A load that would leave TLS for plain HTTP (a redirect from https to http).
inline constexpr long long kURLErrorAppTransportSecurityRequiresSecureConnection = -1022;

// The platform's description of a URL-loading error code ("The request timed out.", ...);
// "unknown error" for codes it has no text for.
std::string localizedDescriptionForURLErrorCode(long long code);

// An error of kURLErrorDomain with the code's description under kLocalizedDescriptionKey and,
// when a URL is given, its absolute string under both kURLErrorFailingURLErrorKey and
// kURLErrorFailingURLStringErrorKey (the URL travels as its string inside a Value).
Error makeURLError(long long code, const std::optional<Url>& failingURL = std::nullopt,
                   const std::string& description = {});

}  // namespace platform
