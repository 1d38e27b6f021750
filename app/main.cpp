#include "app/Main.h"

#include "platform/widgets/Application.h"

int main(int argc, char* argv[]) {
    kestrane::platform::TApplication application(argc, argv);
    return application.Start([&] {
        application.SetTitle("Kestrane");
        application.CreateForm(kestrane::app::MainForm);
        // What is left once the toolkit has taken its own options: the files to open.
        kestrane::app::MainForm->OpenArguments(std::vector<std::string>(argv + 1, argv + argc));
        application.Run();
    });
}
