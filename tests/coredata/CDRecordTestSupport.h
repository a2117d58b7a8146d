/*
 * Gives each record test a main bundle of its own under the sandbox root: an Info.plist with a
 * fixed identifier, an optional bundle name and an optional model file, made the main bundle.
 * TearDown cleans up the record stack after every test, so one test's store never reaches the
 * next.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "coredata/CDRecord.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"
#include "tests/platform/coredata/CoreDataTestModels.h"

namespace coredata_test {

// A main bundle of its own: an information dictionary with the given bundle name (none when
// empty) and, optionally, model files.
class CDRecordTest : public ::testing::Test {
 protected:
  void useBundle(const std::string& bundleName, const char* modelJSON = nullptr) {
    bundle = platform::Sandbox::root() + "/Bundle";
    auto& fm = platform::FileManager::defaultManager();
    fm.createDirectoryAtPath(bundle, true);
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>com.example.records</string>";
    // An empty name leaves the CFBundleName key out entirely rather than writing an empty string.
    if (!bundleName.empty()) plist += "<key>CFBundleName</key><string>" + bundleName + "</string>";
    plist += "</dict></plist>\n";
    fm.createFileAtPath(bundle + "/Info.plist", platform::Data(plist.begin(), plist.end()));
    // The model file is written only when modelJSON is given; without it the bundle holds
    // Info.plist alone.
    if (modelJSON) writeModelFile(bundle + "/People.cdmodel", modelJSON);
    // Set last, once Info.plist and the model file are already on disk.
    platform::Bundle::setMainBundlePath(bundle);
  }
  void TearDown() override { CDRecord::cleanUp(); }

  std::string bundle;
};

}  // namespace coredata_test
