// The window tests run on real widgets, on the offscreen platform unless told otherwise, under
// one application object as the program has.

#include "Application.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    kestrane::platform::TApplication application(argc, argv);
    application.SetTitle("Kestrane");
    return RUN_ALL_TESTS();
}
