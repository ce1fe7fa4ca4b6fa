// A stand-in for the camera library, loaded with dlopen by the loader tests. It exports the 15
// functions the driver looks up and forwards each to the AsiSdk object that the test registers
// after loading. Built a second time with TESSARUNE_STUB_WITHOUT_CLOSE, it lacks one of them.

#include <algorithm>
#include <cstring>
#include <string>

#include "zwo/AsiSdk.hpp"

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
tessarune::AsiSdk* target = nullptr;
}

STUB_EXPORT void tessaruneAsiStubRegister(tessarune::AsiSdk* sdk) { target = sdk; }

STUB_EXPORT const char* ASIGetSDKVersion() {
    // One plain buffer, like the library's own static text: the loader copies it at once. It keeps
    // the stub free of thread-local storage, which a library loaded with dlopen gets only through
    // the leak checker's least travelled path (its scan at exit once aborted a run that had passed).
    static char text[64];
    auto version = target->sdkVersion();
    if (!version) return nullptr;
    const std::size_t length = std::min(version->size(), sizeof text - 1);
    std::memcpy(text, version->data(), length);
    text[length] = '\0';
    return text;
}

STUB_EXPORT int ASIGetNumOfConnectedCameras() { return target->numberOfConnectedCameras(); }

STUB_EXPORT int ASIGetCameraProperty(void* info, int index) {
    tessarune::AsiCameraInfo record;
    std::memcpy(record.bytes.data(), info, record.bytes.size());
    const int rc = target->cameraProperty(record, index);
    std::memcpy(info, record.bytes.data(), record.bytes.size());
    return rc;
}

STUB_EXPORT int ASIOpenCamera(int id) { return target->openCamera(id); }
STUB_EXPORT int ASIInitCamera(int id) { return target->initCamera(id); }

STUB_EXPORT int ASIGetNumOfControls(int id, int* count) {
    std::int32_t n = 0;
    const int rc = target->numberOfControls(id, n);
    *count = n;
    return rc;
}

STUB_EXPORT int ASIGetControlCaps(int id, int index, void* caps) {
    tessarune::AsiControlCaps record;
    std::memcpy(record.bytes.data(), caps, record.bytes.size());
    const int rc = target->controlCaps(id, index, record);
    std::memcpy(caps, record.bytes.data(), record.bytes.size());
    return rc;
}

STUB_EXPORT int ASISetControlValue(int id, int type, long value, int automatic) {
    return target->setControlValue(id, type, value, automatic);
}

STUB_EXPORT int ASISetROIFormat(int id, int width, int height, int binning, int type) {
    return target->setROIFormat(id, width, height, binning, type);
}

STUB_EXPORT int ASIStartVideoCapture(int id) { return target->startVideoCapture(id); }
STUB_EXPORT int ASIStopVideoCapture(int id) { return target->stopVideoCapture(id); }

STUB_EXPORT int ASIGetVideoData(int id, unsigned char* buffer, long size, int wait) {
    return target->videoData(id, buffer, size, wait);
}

STUB_EXPORT int ASIPulseGuideOn(int id, int direction) { return target->pulseGuideOn(id, direction); }
STUB_EXPORT int ASIPulseGuideOff(int id, int direction) { return target->pulseGuideOff(id, direction); }

#ifndef TESSARUNE_STUB_WITHOUT_CLOSE
STUB_EXPORT int ASICloseCamera(int id) { return target->closeCamera(id); }
#endif
