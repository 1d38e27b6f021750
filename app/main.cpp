#include "app/Main.h"

#include "platform/widgets/Application.h"

int main(int argc, char* argv[]) {
    kestrane::platform::TApplication application(argc, argv);
    return application.Start([&] {
        application.SetTitle("Kestrane");
        application.CreateForm(kestrane::app::MainForm);
        application.Run();
    });
}
