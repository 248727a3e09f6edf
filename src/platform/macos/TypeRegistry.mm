#include "platform/TypeRegistry.h"

#include "platform/TypeTable.h"

#import <Foundation/Foundation.h>
#import <UniformTypeIdentifiers/UniformTypeIdentifiers.h>

namespace quorvel::platform {

namespace {

NSString* text(std::string_view value) {
    return [[NSString alloc] initWithBytes:value.data() length:value.size() encoding:NSUTF8StringEncoding];
}

std::optional<std::string> preferredMIMEType(UTType* type) {
    NSString* mimeType = type.preferredMIMEType;
    if (!mimeType || mimeType.length == 0)
        return std::nullopt;
    return std::string(mimeType.UTF8String);
}

// The system's registry (UTType) first; the built-in table answers for what it has no MIME type for, so
// that no type the table knew is lost on a system that declares it without one.
class SystemTypeRegistry final : public TypeRegistry {
public:
    std::optional<std::string> mimeTypeForIdentifier(std::string_view identifier) const override {
        @autoreleasepool {
            if (NSString* name = text(identifier))
                if (auto found = preferredMIMEType([UTType typeWithIdentifier:name]))
                    return found;
        }
        return m_table.mimeTypeForIdentifier(identifier);
    }

    std::optional<std::string> mimeTypeForExtension(std::string_view extension) const override {
        if (extension.empty())
            return std::nullopt;
        @autoreleasepool {
            // An extension nobody declared yields a dynamic type, which has no MIME type.
            if (NSString* name = text(extension))
                if (auto found = preferredMIMEType([UTType typeWithFilenameExtension:name
                                                                    conformingToType:UTTypeData]))
                    return found;
        }
        return m_table.mimeTypeForExtension(extension);
    }

private:
    TypeTable m_table;
};

} // namespace

const TypeRegistry& TypeRegistry::system() {
    static const SystemTypeRegistry registry;
    return registry;
}

} // namespace quorvel::platform
