/*
 * Runs the camera extension and makes its result the process's exit status.
 */
#include "MiranoExtension/ExtensionProvider.h"

int main()
{
    return orvello::runCameraExtension();
}
