#pragma once

// The session service: login (a password grant, then the user-information query), logout and the
// logged-in user's name and department; and the likes service of the news reader: likes on the
// REST resource "likes" and the like counts kept in the local table of Likes. Like DataManager it
// holds no store and takes the current one from the application delegate at every call.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Store/StoreBlocks.h"
#include "platform/foundation/Value.h"

class ArrayElement;
class ObjectElement;

// User-defaults keys written here.
inline constexpr char kLoggedInUserNameKey[] = "loggedInUserName";
inline constexpr char kLoggedInUserDepartmentKey[] = "loggedInUserDepartment";
// What currentUsername and userDepartmentName answer when nothing is known.
inline constexpr char kUnknownUser[] = "Unknown";

// A success flag and one object: the token response (data) after a login, the token manager's
// message or error after a refused one, null after logout.
using UserManagerCallback = std::function<void(bool success, const platform::Value& object)>;

class UserManager {
 public:
  static UserManager& sharedInstance();

  // --- session ---
  // Password grant; with a token, the user-information query. A granted token is a successful
  // login also when the user information cannot be read; the name and department are then
  // unknown (never an earlier user's). The user identifier comes from the identity token and is
  // removed when the token carries none.
  void loginWithUsername(const std::string& username, const std::string& password, UserManagerCallback callback);
  // The "user_info" query with "username", "password" and "key"; a missing text sends nothing
  // and reports "Missing parameters" 999.
  void getUserInfoWithUsername(const std::optional<std::string>& username, const std::optional<std::string>& password,
                               const std::optional<std::string>& key, StoreSuccessBlock onSuccess,
                               StoreFailureBlock onFailure);
  // Revokes the token, forgets it and the user; the callback runs at once with YES.
  void logout(UserManagerCallback callback);
  // The logged-in user's name and department: from memory, else the user defaults, else "Unknown".
  std::string currentUsername();
  std::string userDepartmentName();

  std::optional<std::string> username() const;
  void setUsername(std::optional<std::string> name);
  std::optional<std::string> departmentName() const;
  void setDepartmentName(std::optional<std::string> name);

  // --- likes on the service ---
  // The likes of the channel's articles. A channel without articles sends nothing and succeeds
  // with an empty array.
  void getLikesForChannel(const DataElementPtr& channel, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  void getLikeForArticleFromServer(const DataElementPtr& article, StoreSuccessBlock onSuccess,
                                   StoreFailureBlock onFailure);
  void likeArticle(const DataElementPtr& article, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  void unlikeArticle(const DataElementPtr& article, StoreSuccessBlock onSuccess, StoreFailureBlock onFailure);
  // "POST" creates the like on "likes"; any other method goes to "likes/1-<id>" without a body.
  void likeOrUnlickArticle(const DataElementPtr& article, const std::string& method, StoreSuccessBlock onSuccess,
                           StoreFailureBlock onFailure);

  // --- picking from results ---
  std::shared_ptr<ObjectElement> getLikeForArticle(const DataElementPtr& article, const DataElementPtr& likes);
  std::shared_ptr<ObjectElement> getLocalLikeForArticle(const DataElementPtr& article, const DataElementPtr& likes);
  bool isArticleLiked(const DataElementPtr& like);
  std::int64_t likeCountForArticle(const DataElementPtr& like);

  // --- local like counts ---
  DataElementPtr getLikeCountFromLocalDbForArticle(const DataElementPtr& article);
  std::optional<std::vector<DataElementPtr>> getLikeCountsForArticles(const std::vector<DataElementPtr>& articles);
  std::shared_ptr<ObjectElement> getLikeCountFromLocalDbForArticleID(const std::optional<std::string>& articleId);

  // The resource identifier of an article's like: "1-" and the article's identifier.
  static std::string likeResourceIdentifier(const platform::Value& articleId);

 private:
  UserManager() = default;
  void reset();

  mutable std::mutex lock_;
  std::optional<std::string> username_;
  std::optional<std::string> departmentName_;
};
