/*
 * Defines the schemas of the news records the same way CoreRecords.cpp does: one cached class per
 * record, with a table, an identity and a typed property list. Likes alone brings its own CREATE
 * TABLE statement, whose snake_case column names differ from the camelCase property names.
 * ChannelArticles ties a channel to an article through both id numbers and object properties.
 */
#include "app/models/NewsRecords.h"

const ModelClass& Articles::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<Articles>("Articles", DbObject::staticModelClass(), [](ModelClass& c) {
        c.setTableName("articles").setIdentity("articleId");
        // The identity here is a String. ArticleContents and Likes also map articleId as a String,
        // while ChannelArticles maps it as a Number.
        c.property("articleId", model_type::String, &Articles::articleId);
        c.property("createdDate", model_type::Number, &Articles::createdDate);
        c.property("sequence", model_type::Number, &Articles::sequence);
        c.property("status", model_type::Number, &Articles::status);
        c.property("title", model_type::String, &Articles::title);
        c.property("author", model_type::String, &Articles::author);
        c.property("thumbnail", model_type::String, &Articles::thumbnail);
        c.property("image", model_type::String, &Articles::image);
        // articleDate and lastModifiedDate are Strings in this record, whereas the other records
        // in this file map lastModifiedDate as a Number.
        c.property("articleDate", model_type::String, &Articles::articleDate);
        c.property("lastModifiedDate", model_type::String, &Articles::lastModifiedDate);
      });
  return cls;
}

const ModelClass& ChannelArticles::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<ChannelArticles>("ChannelArticles", DbObject::staticModelClass(), [](ModelClass& c) {
        c.setTableName("channel_articles").setIdentity("chanArtId");
        c.property("chanArtId", model_type::Number, &ChannelArticles::chanArtId);
        c.property("createdDate", model_type::Number, &ChannelArticles::createdDate);
        c.property("lastModifiedDate", model_type::Number, &ChannelArticles::lastModifiedDate);
        c.property("articleId", model_type::Number, &ChannelArticles::articleId);
        c.property("channelId", model_type::Number, &ChannelArticles::channelId);
        c.property("channel", model_type::object("Channels"), &ChannelArticles::channel);
        c.property("article", model_type::object("Articles"), &ChannelArticles::article);
      });
  return cls;
}

const ModelClass& ArticleContents::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<ArticleContents>("ArticleContents", DbObject::staticModelClass(), [](ModelClass& c) {
        c.setTableName("article_contents").setIdentity("artContId");
        c.property("artContId", model_type::Number, &ArticleContents::artContId);
        c.property("createdDate", model_type::Number, &ArticleContents::createdDate);
        c.property("lastModifiedDate", model_type::Number, &ArticleContents::lastModifiedDate);
        c.property("sequence", model_type::Number, &ArticleContents::sequence);
        c.property("type", model_type::String, &ArticleContents::type);
        c.property("url", model_type::String, &ArticleContents::url);
        c.property("textContent", model_type::String, &ArticleContents::textContent);
        // The mapped name keeps the spelling videoThubnail, as does the member in NewsRecords.h.
        c.property("videoThubnail", model_type::String, &ArticleContents::videoThubnail);
        c.property("articleId", model_type::String, &ArticleContents::articleId);
      });
  return cls;
}

const char* Likes::createTableSQL() {
  // IF NOT EXISTS makes running this on a database that already has the table a no-op. like_count
  // and article_id are NOT NULL, so a row missing either one is rejected.
  return "CREATE TABLE IF NOT EXISTS likes (\"like_count\" INTEGER NOT NULL,\"like_id\" INTEGER PRIMARY KEY,"
         "\"article_id\" VARCHAR(200) NOT NULL)";
}

const ModelClass& Likes::staticModelClass() {
  static const ModelClass& cls = ModelClass::define<Likes>("Likes", DbObject::staticModelClass(), [](ModelClass& c) {
    // setCreateTableSQL gives this class the statement from createTableSQL; the other records in
    // this file set none.
    c.setTableName("likes").setIdentity("likeId").setCreateTableSQL(createTableSQL());
    c.property("likeId", model_type::Number, &Likes::likeId);
    c.property("likeCount", model_type::Number, &Likes::likeCount);
    c.property("articleId", model_type::String, &Likes::articleId);
  });
  return cls;
}
