#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Response;
}  // namespace httplib

namespace service {

// The content database the app downloads, and its descriptor:
//   GET content/content/json/china.json   {"lastmoddate": <stamp>, "dburl": "<origin>/content/db/<name>"}
//   GET content/db/<name>                  the gzip-compressed SQLite file
// The database is the seed content (resources/seed/tollivance.sql, whose picture addresses are
// relative to the service, "/images/...": a database a device keeps stays right when the service
// moves to another port) without the app's local "likes" table, plus one newer article in
// "公司新闻" for every published version, so that each refresh changes what the app shows. Version 1 is
// published from the start. Databases are built on first request and kept.
class ContentPublisher {
 public:
  // `seedSql`: the seed's SQL file; "" = the source tree's.
  explicit ContentPublisher(std::string seedSql = "");

  // Whether the decoded path parts name content (a GET the service hands here).
  static bool isContentPath(const std::vector<std::string>& parts);
  // Answers a content GET; 404 for names it does not serve.
  void answer(const std::vector<std::string>& parts, const std::string& origin, httplib::Response& res);

  // ---- test hooks ----
  // Publishes the next version: a later stamp and a database with one more new article. With a
  // size, the database is filled with further article texts up to at least that many bytes.
  void publishNewerContent(std::size_t minimumDatabaseBytes = 0);
  int version() const;
  std::int64_t stamp() const;
  // The archive's file name of the current version ("tollivance-v<N>.db.gz").
  std::string archiveName() const;
  // The descriptor's JSON text for the origin.
  std::string descriptor(const std::string& origin) const;
  // Serves this text as the descriptor instead ("{origin}" becomes the service's address);
  // nullopt goes back to the published one.
  void setDescriptorOverride(std::optional<std::string> text);
  // Serves these bytes under content/db/<name> (the name as decoded from the path).
  void putFile(const std::string& name, std::string bytes);
  // The current version's compressed database for the origin (built when needed).
  std::string archive(const std::string& origin);
  // The title of the newest article of a version.
  static std::string newestTitle(int version);

 private:
  std::string buildArchive(int version, std::size_t minimumBytes) const;

  std::string seedSql_;
  mutable std::mutex mutex_;
  int version_ = 1;
  std::size_t minimumBytes_ = 0;
  std::optional<std::string> descriptorOverride_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> built_;  // "<origin> <version>" -> archive
};

}  // namespace service
