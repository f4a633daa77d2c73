#include "ui/MiranoApp.h"

int main(int argc, char** argv)
{
    return orvello::MiranoApp::main(argc, argv);
}
