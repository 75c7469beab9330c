// A libjpeg-turbo compressor with a destination of the module's choosing.
// libjpeg reports errors by longjmp: the jump lands in the entry's own
// frame (JPEG_GUARD), where nothing has a destructor between it and
// libjpeg, and the error becomes a status inside the module.
#pragma once

#include "common/save_common.h"

#include <setjmp.h>
#include <stdio.h>

#include <jpeglib.h>

namespace vorn::modules {

// Where compressed bytes go: Take receives a full buffer, or the tail with
// `last`; it answers 1 or a status, which ends the compression.
struct JpegSink {
    virtual ~JpegSink() = default;
    virtual int32_t Take(const uint8_t* bytes, size_t count, bool last) = 0;
};

struct JpegEncoder {
    jpeg_compress_struct cinfo;
    struct Errors {
        jpeg_error_mgr manager;
        jmp_buf jump;
    } errors;
    jpeg_destination_mgr destination;
    JpegSink* sink = nullptr;
    uint8_t* buffer = nullptr;
    size_t bufferSize = 0;
    int32_t status = MODULE_OK;  // the first failure: the sink's, else libjpeg's
    bool created = false;

    JpegEncoder() {
        memset(&cinfo, 0, sizeof cinfo);
        memset(&errors, 0, sizeof errors);
        memset(&destination, 0, sizeof destination);
    }
    ~JpegEncoder() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Creates the compressor writing through `sink` with `buffer`. Call
    // inside a guard.
    void Create(JpegSink* s, uint8_t* b, size_t size) {
        sink = s, buffer = b, bufferSize = size;
        cinfo.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = &OnError;
        errors.manager.emit_message = &OnMessage;
        errors.manager.output_message = &OnOutput;
        cinfo.client_data = this;  // kept by the create
        jpeg_create_compress(&cinfo);
        created = true;
        destination.init_destination = &Init;
        destination.empty_output_buffer = &Empty;
        destination.term_destination = &Term;
        cinfo.dest = &destination;
    }
    // Fails from inside libjpeg (a sink that refused): unwinds to the guard.
    static void Stop(j_compress_ptr c, int32_t why) {
        auto* e = static_cast<JpegEncoder*>(c->client_data);
        if (e->status == MODULE_OK) e->status = why;
        longjmp(e->errors.jump, 1);
    }

private:
    static void OnError(j_common_ptr c) {
        auto* e = static_cast<JpegEncoder*>(c->client_data);
        if (e->status == MODULE_OK) e->status = MODULE_INVALID_FORMAT;
        longjmp(e->errors.jump, 1);
    }
    static void OnMessage(j_common_ptr, int) {}
    static void OnOutput(j_common_ptr) {}
    static void Init(j_compress_ptr c) {
        auto* e = static_cast<JpegEncoder*>(c->client_data);
        e->destination.next_output_byte = e->buffer;
        e->destination.free_in_buffer = e->bufferSize;
    }
    static boolean Empty(j_compress_ptr c) {
        auto* e = static_cast<JpegEncoder*>(c->client_data);
        const int32_t rc = e->sink->Take(e->buffer, e->bufferSize, false);
        if (rc != MODULE_OK) Stop(c, rc);
        Init(c);
        return TRUE;
    }
    static void Term(j_compress_ptr c) {
        auto* e = static_cast<JpegEncoder*>(c->client_data);
        const size_t n = e->bufferSize - e->destination.free_in_buffer;
        if (n) {
            const int32_t rc = e->sink->Take(e->buffer, n, true);
            if (rc != MODULE_OK) Stop(c, rc);
        }
    }
};

// Runs job->Steps() (libjpeg calls on plain data, nothing with a
// destructor in its frame) with the encoder's jump set; the encoder's
// status afterwards, MODULE_OK when the steps went through.
template <class Job>
int32_t RunJpeg(JpegEncoder* encoder, Job* job) {
    if (setjmp(encoder->errors.jump) == 0) job->Steps();
    return encoder->status;
}

// The libjpeg quality of a quality factor (2 best; 102 - factor, within
// 1..100; 0 or less gives 75), unless the options name one (1..100).
inline int JpegQualityOf(uint32_t optionQuality, int32_t factor) {
    if (optionQuality >= 1 && optionQuality <= 100) return int(optionQuality);
    if (factor <= 0) return 75;
    const int q = 102 - factor;
    return q < 1 ? 1 : q > 100 ? 100 : q;
}

// Chroma sampling of a JPEG-family code: 4:2:0, 4:2:2 or 4:4:4.
inline void SetSampling(jpeg_compress_struct* c, int h, int v) {
    if (c->num_components < 3) return;
    c->comp_info[0].h_samp_factor = h;
    c->comp_info[0].v_samp_factor = v;
    for (int i = 1; i < 3; ++i) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
}

}  // namespace vorn::modules
