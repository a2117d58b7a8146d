/*
 * Turns URL error codes into errors. localizedDescriptionForURLErrorCode supplies the text for a
 * code. makeURLError packs the code, that text or a caller's own description, and the failing URL
 * into an Error of the URL error domain. The engine's ending and redirect paths call makeURLError
 * with only a code and a URL, so for those errors the texts here are what the delegate receives.
 */
#include "platform/net/URLError.h"

namespace platform {

// A plain switch over the defined codes. The texts mix full sentences with short lowercase
// phrases. kURLErrorUnknown (-1) is not listed, so it falls to "unknown error" along with any
// undefined code such as -1018.
std::string localizedDescriptionForURLErrorCode(long long code) {
  switch (code) {
    case kURLErrorCancelled: return "cancelled";
    case kURLErrorBadURL: return "bad URL";
    case kURLErrorTimedOut: return "The request timed out.";
    case kURLErrorUnsupportedURL: return "unsupported URL";
    case kURLErrorCannotFindHost: return "A server with the specified hostname could not be found.";
    case kURLErrorCannotConnectToHost: return "Could not connect to the server.";
    case kURLErrorNetworkConnectionLost: return "The network connection was lost.";
    case kURLErrorDNSLookupFailed: return "The DNS lookup failed.";
    case kURLErrorHTTPTooManyRedirects: return "too many HTTP redirects";
    case kURLErrorResourceUnavailable: return "resource unavailable";
    case kURLErrorNotConnectedToInternet: return "The Internet connection appears to be offline.";
    case kURLErrorRedirectToNonExistentLocation: return "redirect to non-existent location";
    case kURLErrorBadServerResponse: return "bad server response";
    // The two authentication codes get the generic "couldn't be completed" sentence with the
    // numeric code written into it, rather than a descriptive phrase.
    case kURLErrorUserCancelledAuthentication:
      return "The operation couldn’t be completed. (NSURLErrorDomain error -1012.)";
    case kURLErrorUserAuthenticationRequired:
      return "The operation couldn’t be completed. (NSURLErrorDomain error -1013.)";
    case kURLErrorZeroByteResource: return "zero byte resource";
    case kURLErrorCannotDecodeRawData: return "cannot decode raw data";
    case kURLErrorCannotDecodeContentData: return "cannot decode content data";
    case kURLErrorCannotParseResponse: return "cannot parse response";
    case kURLErrorRequestBodyStreamExhausted: return "request body stream exhausted";
    case kURLErrorAppTransportSecurityRequiresSecureConnection:
      return "The resource could not be loaded because it requires a secure connection.";
    // urlErrorForCurlCode also uses this code for a missing local or remote file, yet the text
    // speaks of a server.
    case kURLErrorFileDoesNotExist: return "The requested URL was not found on this server.";
    case kURLErrorFileIsDirectory: return "file is directory";
    case kURLErrorNoPermissionsToReadFile: return "no permission to read file";
    case kURLErrorDataLengthExceedsMaximum: return "resource exceeds maximum size";
    case kURLErrorSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case kURLErrorServerCertificateHasBadDate: return "The certificate for this server has expired.";
    case kURLErrorServerCertificateUntrusted: return "The certificate for this server is invalid.";
    case kURLErrorServerCertificateHasUnknownRoot:
      return "The certificate for this server was signed by an unknown certifying authority.";
    case kURLErrorServerCertificateNotYetValid: return "The certificate for this server is not yet valid.";
    case kURLErrorClientCertificateRejected: return "The server did not accept the certificate.";
    case kURLErrorClientCertificateRequired: return "The server requires a client certificate.";
    case kURLErrorCannotLoadFromNetwork: return "can’t load from network";
    case kURLErrorCannotCreateFile: return "cannot create file";
    case kURLErrorCannotOpenFile: return "cannot open file";
    case kURLErrorCannotCloseFile: return "cannot close file";
    case kURLErrorCannotWriteToFile: return "cannot write file";
    case kURLErrorCannotRemoveFile: return "cannot remove file";
    case kURLErrorCannotMoveFile: return "cannot move file";
    default: return "unknown error";
  }
}

// An empty description means "use the code's text", so a caller cannot set an empty description.
// For example, makeURLError(kURLErrorTimedOut, url) carries "The request timed out." together with
// the URL's absolute string.
Error makeURLError(long long code, const std::optional<Url>& failingURL, const std::string& description) {
  Dictionary info;
  if (failingURL) {
    info.set(kURLErrorFailingURLErrorKey, Value(failingURL->absoluteString()));
    info.set(kURLErrorFailingURLStringErrorKey, Value(failingURL->absoluteString()));
  }
  info.set(kLocalizedDescriptionKey,
           Value(description.empty() ? localizedDescriptionForURLErrorCode(code) : description));
  // The dictionary is moved into the Error, so it is not copied again here.
  return Error(kURLErrorDomain, code, std::move(info));
}

}  // namespace platform
