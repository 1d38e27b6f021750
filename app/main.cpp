#include "app/Main.h"

#include "Application.h"
#include "app/StartOptions.h"

int main(int argc, char* argv[]) {
    using namespace kestrane;
    // Answered before the toolkit starts, so that they need no display.
    if (const auto answer = app::InformationAnswer({argv + (argc > 0 ? 1 : 0), argv + argc})) {
        if (platform::WriteStandardOutput(*answer))
            return 0;
        platform::WriteStandardError("kestrane: write error\n");
        return 1;
    }
    platform::TApplication application(argc, argv);
    const std::vector<std::string> paths = app::PathArguments(application.Arguments());
    if (const auto warning = app::LeftPathsWarning(paths))
        platform::WriteStandardError(*warning);
    return application.Start([&] {
        application.SetTitle("Kestrane");
        application.CreateForm(app::MainForm);
        // Opened once the loop runs, with the window shown, so that one that cannot be followed
        // is reported over the window.
        application.Post([&paths] { app::MainForm->OpenArguments(paths); });
        application.Run();
    });
}
