#include "shell/Activation.h"

#import <AppKit/AppKit.h>

namespace quorvel::shell {

void activateApplication() {
    [NSApp activateIgnoringOtherApps:YES];
}

} // namespace quorvel::shell
