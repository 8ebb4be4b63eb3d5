// Writes the fuzz target's seed corpus into the directory it is given: a short take in
// every format and sample kind the program reads, and in the legal but unusual layouts,
// each a few kilobytes.

#include "ChunkFiles.h"
#include "TestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>
#include <memory>

namespace
{
    using namespace testing_support;

    // 1200 frames at 48 kHz last 25 ms. As mono 16-bit PCM that is 2400 bytes of sample data,
    // which keeps each seed to a few kilobytes.
    constexpr int numFrames = 1200;
    constexpr double rate = 48000.0;

    /** The take through one of JUCE's writers; false when the writer refuses it. */
    bool writeWith (juce::AudioFormat& format, const juce::File& file, int numChannels, int bitsPerSample, int quality = 0)
    {
        const auto take = makeSpeechLike (numChannels, numFrames, rate, 7);
        // A JUCE file output stream appends to a file that is already there, so an earlier seed of
        // the same name is removed first.
        file.deleteFile();
        auto stream = file.createOutputStream();

        if (stream == nullptr)
            return false;

        // The format may refuse this channel count, bit depth or quality; the seed then counts as
        // not written.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), rate, (unsigned int) numChannels,
                                                                                 bitsPerSample, {}, quality));
        if (writer == nullptr)
            return false;

        // A writer takes ownership of the stream only once it has been made. The unique_ptr
        // therefore keeps the stream until that point, so a refusal neither leaks it nor deletes
        // it twice.
        stream.release();
        // The writer is destroyed on return, which finishes the file and deletes the stream it now
        // owns.
        return writer->writeFromAudioSampleBuffer (take, 0, numFrames);
    }

    juce::MemoryBlock encodedOggVorbis()
    {
        const auto take = makeSpeechLike (1, numFrames, rate, 7);
        juce::MemoryBlock encoded;
        juce::OggVorbisAudioFormat ogg;
        std::unique_ptr<juce::AudioFormatWriter> writer (ogg.createWriterFor (new juce::MemoryOutputStream (encoded, false),
                                                                              rate, 1, 16, {}, 0));
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer (take, 0, numFrames);

        // Destroying the writer here finishes the Ogg stream into the memory block before the
        // block is returned.
        writer.reset();
        return encoded;
    }

    bool writeBytes (const juce::File& file, const juce::MemoryBlock& bytes)
    {
        return file.replaceWithData (bytes.getData(), bytes.getSize());
    }
}

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: voxmender-fuzz-seeds <directory>\n";
        return 1;
    }

    // A relative argument is taken from the working directory, and an absolute one stands as
    // given.
    const juce::File directory (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    // Its result is not checked: a directory that cannot be made shows up as the first failed seed
    // write.
    directory.createDirectory();
    const auto seed = [&directory] (const char* name) { return directory.getChildFile (name); };

    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;

    // The little-endian tone serves the WAV layouts and the sowt AIFC, which stores its 16-bit
    // samples little-endian; the big-endian one serves the plain AIFF.
    const auto tone = makeTone16 (numFrames, false);
    const auto bigEndianTone = makeTone16 (numFrames, true);
    const auto format = makeFmt (1, 1, (int) rate, 16);

    // The ds64 payload carries the data chunk's size and the frame count as 64-bit values,
    // followed by a zero table length.
    juce::MemoryOutputStream ds64;
    ds64.writeInt64 (0);
    ds64.writeInt64 ((juce::int64) tone.getSize());
    ds64.writeInt64 (numFrames);
    ds64.writeInt (0);

    // The tone as float samples: big-endian for AIFC, little-endian for WAV.
    juce::MemoryOutputStream floats, littleEndianFloats;

    for (int i = 0; i < numFrames; ++i)
    {
        // Each tone sample divided by 32768 gives the float seeds the same scale as the 16-bit
        // ones.
        floats.writeFloatBigEndian (toneSample (i) / 32768.0f);
        littleEndianFloats.writeFloat (toneSample (i) / 32768.0f);
    }

    // The && chain stops at the first seed that fails, so later seeds are never written. The
    // hand-built files cover layouts that JUCE's writers do not make: data before fmt behind a
    // LIST chunk, RF64 with a ds64 chunk, and an AIFF whose COMM follows SSND between MARK and
    // COMT.
    const bool written =
           writeWith (wav, seed ("pcm8.wav"), 1, 8)
        && writeWith (wav, seed ("pcm16.wav"), 1, 16)
        && writeWith (wav, seed ("pcm16-stereo.wav"), 2, 16)
        && writeWith (wav, seed ("pcm24.wav"), 1, 24)
        && writeWith (wav, seed ("pcm32.wav"), 1, 32)
        && writeWith (wav, seed ("extensible-3ch.wav"), 3, 16)
        && writeWith (aiff, seed ("pcm8.aiff"), 1, 8)
        && writeWith (aiff, seed ("pcm16.aiff"), 1, 16)
        && writeWith (aiff, seed ("pcm24-stereo.aiff"), 2, 24)
        && writeWith (flac, seed ("pcm16.flac"), 1, 16)
        && writeWith (flac, seed ("pcm24-stereo.flac"), 2, 24)
        && writeWith (ogg, seed ("vorbis.ogg"), 2, 16)
        && writeBytes (seed ("float32.wav"), makeChunkFile ("RIFF", "WAVE", { { "fmt ", makeFmt (3, 1, (int) rate, 32) },
                                                                              { "data", littleEndianFloats.getMemoryBlock() } }))
        && writeBytes (seed ("rf64.wav"), makeChunkFile ("RF64", "WAVE", { { "ds64", ds64.getMemoryBlock() }, { "fmt ", format },
                                                                           { "data", tone, 0xffffffff } }, 0xffffffff))
        && writeBytes (seed ("data-before-fmt.wav"), makeChunkFile ("RIFF", "WAVE", { { "LIST", textBytes ("INFOISFT\4\0\0\0abc") },
                                                                                      { "data", tone }, { "fmt ", format } }))
        && writeBytes (seed ("vorbis-in.wav"), makeChunkFile ("RIFF", "WAVE", { { "fmt ", makeFmt (0x6771, 1, (int) rate, 16) },
                                                                                { "data", encodedOggVorbis() } }))
        && writeBytes (seed ("sowt.aif"), makeChunkFile ("FORM", "AIFC", { { "COMM", makeComm (1, numFrames, 16, "sowt") },
                                                                           { "SSND", makeSsnd (tone) } }))
        && writeBytes (seed ("fl32.aif"), makeChunkFile ("FORM", "AIFC", { { "COMM", makeComm (1, numFrames, 32, "fl32") },
                                                                           { "SSND", makeSsnd (floats.getMemoryBlock()) } }))
        && writeBytes (seed ("marked.aiff"), makeChunkFile ("FORM", "AIFF", { { "MARK", filledWith (2, 1) }, { "SSND", makeSsnd (bigEndianTone) },
                                                                              { "COMT", filledWith (2, 1) }, { "COMM", makeComm (1, numFrames, 16) } }));

    // A nonzero status marks the corpus as incomplete.
    if (! written)
    {
        std::cerr << "voxmender-fuzz-seeds: could not write every seed into " << directory.getFullPathName() << "\n";
        return 1;
    }

    return 0;
}
