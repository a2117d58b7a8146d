#pragma once

// Names shared by the remote-image loader and its callers: the error domain and the
// notifications of the downloader.

#include <string>

inline const std::string ImgErrorDomain = "ImgErrorDomain";

// Posted on the default centre from the download's own thread when a transfer starts (object:
// the operation) and when it stops (object: the operation when cancelled, else none).
inline const std::string ImgDownloadStartNotification = "ImgDownloadStartNotification";
inline const std::string ImgDownloadStopNotification = "ImgDownloadStopNotification";

// Reverse-domain prefix of the loader's queue and folder names.
inline const std::string ImgReverseDomainPrefix = "com.vantor.tollivance";
