#include "platform/RunningApplications.h"

#import <AppKit/AppKit.h>

namespace quorvel::platform::RunningApplications {

std::vector<Application> withBundleIdentifier(const std::string& bundleIdentifier) {
    std::vector<Application> found;
    @autoreleasepool {
        NSString* identifier = [NSString stringWithUTF8String:bundleIdentifier.c_str()];
        if (!identifier)
            return found;
        for (NSRunningApplication* application in
             [NSRunningApplication runningApplicationsWithBundleIdentifier:identifier]) {
            Application entry;
            entry.processId = application.processIdentifier;
            if (NSString* path = application.bundleURL.path)
                entry.bundlePath = path.fileSystemRepresentation;
            found.push_back(std::move(entry));
        }
    }
    return found;
}

bool requestQuit(int processId) {
    @autoreleasepool {
        NSRunningApplication* application =
            [NSRunningApplication runningApplicationWithProcessIdentifier:static_cast<pid_t>(processId)];
        // terminate sends the quit Apple event, as the Dock's Quit does; forceTerminate would not ask.
        return application && !application.terminated && [application terminate];
    }
}

void bringCurrentToFront() {
    @autoreleasepool {
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 140000
        // From macOS 14 on, "ignoring other apps" has no effect: the program asks to be activated instead.
        if (@available(macOS 14.0, *)) {
            [NSApp activate];
            return;
        }
#endif
        [[NSRunningApplication currentApplication]
            activateWithOptions:NSApplicationActivateIgnoringOtherApps];
    }
}

void showCurrentInDock() {
    @autoreleasepool {
        [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    }
}

} // namespace quorvel::platform::RunningApplications
