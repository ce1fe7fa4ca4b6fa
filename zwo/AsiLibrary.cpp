/*
 * Loads the camera library at run time with dlopen, looks up its 15 functions by name into one
 * table of pointers, and wraps that table in an AsiSdk whose methods forward each call with the
 * arguments converted to the library's C types. `load` tries the given names in order and returns
 * the first library that both opens and supplies every function, leaving its handle open. `shared`
 * does this once per process with the default names and hands every caller the same pointer, null
 * if nothing loaded.
 */
#include "zwo/AsiLibrary.hpp"

#include <dlfcn.h>

#include <cstring>

namespace tessarune {

namespace {

// The library's functions as this driver declares them (C linkage, 64-bit Linux: `long` is 64-bit).
struct Functions {
    const char* (*getSDKVersion)() = nullptr;
    int (*getNumOfConnectedCameras)() = nullptr;
    int (*getCameraProperty)(void* info, int index) = nullptr;
    int (*openCamera)(int cameraID) = nullptr;
    int (*initCamera)(int cameraID) = nullptr;
    int (*getNumOfControls)(int cameraID, int* count) = nullptr;
    int (*getControlCaps)(int cameraID, int index, void* caps) = nullptr;
    int (*setControlValue)(int cameraID, int controlType, long value, int automatic) = nullptr;
    int (*setROIFormat)(int cameraID, int width, int height, int binning, int imageType) = nullptr;
    int (*startVideoCapture)(int cameraID) = nullptr;
    int (*stopVideoCapture)(int cameraID) = nullptr;
    int (*getVideoData)(int cameraID, unsigned char* buffer, long size, int waitMilliseconds) = nullptr;
    int (*pulseGuideOn)(int cameraID, int direction) = nullptr;
    int (*pulseGuideOff)(int cameraID, int direction) = nullptr;
    int (*closeCamera)(int cameraID) = nullptr;
};

// The 64-bit control values and buffer sizes pass through `long`; where `long` is 32-bit they
// would be truncated, so the build fails instead.
static_assert(sizeof(long) == 8, "the library's 64-bit arguments are declared as long");

template <class F>
bool bind(void* handle, const char* symbol, F& target) {
    // dlsym gives null for a missing symbol, and the target pointer is then left as it was.
    void* address = dlsym(handle, symbol);
    if (!address) return false;
    target = reinterpret_cast<F>(address);
    return true;
}

bool bindAll(void* handle, Functions& f) {
    // The && chain stops at the first missing symbol, so a library lacking any one function,
    // ASICloseCamera included, is rejected.
    return bind(handle, "ASIGetSDKVersion", f.getSDKVersion) &&
           bind(handle, "ASIGetNumOfConnectedCameras", f.getNumOfConnectedCameras) &&
           bind(handle, "ASIGetCameraProperty", f.getCameraProperty) &&
           bind(handle, "ASIOpenCamera", f.openCamera) && bind(handle, "ASIInitCamera", f.initCamera) &&
           bind(handle, "ASIGetNumOfControls", f.getNumOfControls) &&
           bind(handle, "ASIGetControlCaps", f.getControlCaps) &&
           bind(handle, "ASISetControlValue", f.setControlValue) &&
           bind(handle, "ASISetROIFormat", f.setROIFormat) &&
           bind(handle, "ASIStartVideoCapture", f.startVideoCapture) &&
           bind(handle, "ASIStopVideoCapture", f.stopVideoCapture) &&
           bind(handle, "ASIGetVideoData", f.getVideoData) && bind(handle, "ASIPulseGuideOn", f.pulseGuideOn) &&
           bind(handle, "ASIPulseGuideOff", f.pulseGuideOff) && bind(handle, "ASICloseCamera", f.closeCamera);
}

class LoadedLibrary final : public AsiSdk {
public:
    explicit LoadedLibrary(Functions f) : f_(f) {}

    std::optional<std::string> sdkVersion() override {
        // The text is copied into a std::string at once, so the library's own buffer need not
        // outlive this call; a null pointer becomes no version.
        const char* text = f_.getSDKVersion();
        if (!text) return std::nullopt;
        return std::string(text);
    }
    std::int32_t numberOfConnectedCameras() override { return f_.getNumOfConnectedCameras(); }
    std::int32_t cameraProperty(AsiCameraInfo& info, std::int32_t index) override {
        return f_.getCameraProperty(info.bytes.data(), index);
    }
    std::int32_t openCamera(std::int32_t id) override { return f_.openCamera(id); }
    std::int32_t initCamera(std::int32_t id) override { return f_.initCamera(id); }
    std::int32_t numberOfControls(std::int32_t id, std::int32_t& count) override {
        // The library writes a plain int, which is read into a local and then stored in the
        // interface's 32-bit count.
        int n = 0;
        int rc = f_.getNumOfControls(id, &n);
        count = n;
        return rc;
    }
    std::int32_t controlCaps(std::int32_t id, std::int32_t index, AsiControlCaps& caps) override {
        return f_.getControlCaps(id, index, caps.bytes.data());
    }
    std::int32_t setControlValue(std::int32_t id, std::int32_t type, std::int64_t value,
                                 std::int32_t automatic) override {
        // Given the static_assert, `long` holds the full 64-bit value with no narrowing.
        return f_.setControlValue(id, type, static_cast<long>(value), automatic);
    }
    std::int32_t setROIFormat(std::int32_t id, std::int32_t w, std::int32_t h, std::int32_t bin,
                              std::int32_t type) override {
        return f_.setROIFormat(id, w, h, bin, type);
    }
    std::int32_t startVideoCapture(std::int32_t id) override { return f_.startVideoCapture(id); }
    std::int32_t stopVideoCapture(std::int32_t id) override { return f_.stopVideoCapture(id); }
    std::int32_t videoData(std::int32_t id, std::uint8_t* buffer, std::int64_t size, std::int32_t wait) override {
        return f_.getVideoData(id, buffer, static_cast<long>(size), wait);
    }
    std::int32_t pulseGuideOn(std::int32_t id, std::int32_t direction) override { return f_.pulseGuideOn(id, direction); }
    std::int32_t pulseGuideOff(std::int32_t id, std::int32_t direction) override {
        return f_.pulseGuideOff(id, direction);
    }
    std::int32_t closeCamera(std::int32_t id) override { return f_.closeCamera(id); }

private:
    // Copied from the table that `load` filled, and fixed for the object's life.
    const Functions f_;
};

}  // namespace

const std::vector<std::string>& AsiLibrary::defaultNames() {
    // The bare name is resolved through the dynamic loader's search path; the absolute path is
    // tried only when that fails.
    static const std::vector<std::string> names{"libASICamera2.so", "/usr/local/lib/libASICamera2.so"};
    return names;
}

std::shared_ptr<AsiSdk> AsiLibrary::load(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        // RTLD_NOW resolves the library's own dependencies here, so a broken library fails now
        // rather than on its first call; RTLD_LOCAL keeps its symbols out of the global scope.
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) continue;
        Functions functions;
        if (!bindAll(handle, functions)) {
            dlclose(handle);  // never used: an incomplete library counts as none
            continue;
        }
        // The handle is deliberately kept open for the rest of the process.
        return std::make_shared<LoadedLibrary>(functions);
    }
    // No name gave a complete library: callers get null and must check for it.
    return nullptr;
}

std::shared_ptr<AsiSdk> AsiLibrary::shared() {
    // Initialised once, even with concurrent first callers; a failed load is kept as well, so
    // later calls return null without trying again.
    static const std::shared_ptr<AsiSdk> library = load(defaultNames());
    return library;
}

}  // namespace tessarune
