/*
 * Rethrows the captured error, which must not be null, to choose its report text by type.
 */
#include "platform/Exceptions.h"

#include <new>

namespace kestrane::platform {

std::string ReportText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Exception& platformError) {
        return platformError.Message() + ".";
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, whose branch would show the library's own wording.
        return EOutOfMemory().Message() + ".";
    } catch (const std::exception& other) {
        return std::string(other.what()) + ".";
    } catch (...) {
        return "Unknown error.";
    }
}

} // namespace kestrane::platform
