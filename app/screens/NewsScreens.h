#pragma once

// The news reader's screens as the app core knows them: the home screen of channel tiles, the
// channel list of a category, the article list and the article detail (app/screens/news/).

#include "app/screens/news/HVAvailableChannelViewController.h"
#include "app/screens/news/HVDetailArticleViewController.h"
#include "app/screens/news/HVFlipActicleListModeViewController.h"
#include "app/screens/news/HVFlipArticleListViewController.h"
#include "app/screens/news/HVFlipChannelsViewController.h"
