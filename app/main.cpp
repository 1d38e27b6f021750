#include "app/Main.h"

#include "platform/widgets/Application.h"

#include <QTimer>

int main(int argc, char* argv[]) {
    kestrane::platform::TApplication application(argc, argv);
    return application.Start([&] {
        application.SetTitle("Kestrane");
        application.CreateForm(kestrane::app::MainForm);
        // What is left once the toolkit has taken its own options: the files to open. They are
        // opened once the loop runs, with the window shown, so that one that cannot be followed
        // is reported over the window.
        QTimer::singleShot(0, kestrane::app::MainForm,
                           [paths = std::vector<std::string>(argv + 1, argv + argc)] {
                               kestrane::app::MainForm->OpenArguments(paths);
                           });
        application.Run();
    });
}
