#pragma once

// Registers every record class of the app by name, so that stores can find a schema's class.
// Call once before the first store operation (the application delegate does at launch).
void registerAppModels();
