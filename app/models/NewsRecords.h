#pragma once

// The news records of the content database: articles, the links of channels to articles, the
// content blocks of an article and the locally kept like counts.

#include "Datastore/Model/DbObject.h"
#include "Datastore/Model/ModelClass.h"

class Articles : public DbObject {
  TOLLIVANCE_DB_MODEL(Articles)
 public:
  platform::Value articleId;
  platform::Value createdDate;
  platform::Value sequence;
  platform::Value status;
  platform::Value title;
  platform::Value author;
  platform::Value thumbnail;
  platform::Value image;
  platform::Value articleDate;
  platform::Value lastModifiedDate;
};

class ChannelArticles : public DbObject {
  TOLLIVANCE_DB_MODEL(ChannelArticles)
 public:
  platform::Value chanArtId;
  platform::Value createdDate;
  platform::Value lastModifiedDate;
  platform::Value articleId;
  platform::Value channelId;
  platform::Value channel;
  platform::Value article;
};

class ArticleContents : public DbObject {
  TOLLIVANCE_DB_MODEL(ArticleContents)
 public:
  platform::Value artContId;
  platform::Value createdDate;
  platform::Value lastModifiedDate;
  platform::Value sequence;
  platform::Value type;
  platform::Value url;
  platform::Value textContent;
  platform::Value videoThubnail;
  platform::Value articleId;
};

class Likes : public DbObject {
  TOLLIVANCE_DB_MODEL(Likes)
 public:
  platform::Value likeId;
  platform::Value likeCount;
  platform::Value articleId;

  // The statement that creates the local table of like counts in a content database.
  static const char* createTableSQL();
};
