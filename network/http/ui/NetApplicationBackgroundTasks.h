#pragma once

// Lets the HTTP operations hold the UI application's background tasks: installs a background
// task host (NetBackgroundTasks.h) that begins and ends tasks of
// UIApplication::sharedApplication(). Call once at start, before operations ask for tasks;
// calling again changes nothing.

void NetUseApplicationBackgroundTasks();
