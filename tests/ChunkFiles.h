#pragma once

// Audio files built chunk by chunk, exactly as declared: the well-formed ones and the
// damaged or hostile ones a reader must survive. Used by the tests and the fuzz target's
// seed corpus, so nothing here depends on the test framework.

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace testing_support
{
    /** One chunk of a RIFF or IFF file: its id, its body, and the length its header declares
        (the body's own size when negative).
    */
    struct ChunkBytes
    {
        const char* id;
        juce::MemoryBlock body;
        juce::int64 declaredLength = -1;
    };

    /** A RIFF or RF64 file (little-endian lengths) or a FORM file (big-endian) of the chunks in
        order, each padded to an even length; the form declares its true size unless told.
    */
    inline juce::MemoryBlock makeChunkFile (const char* formId, const char* formType, const std::vector<ChunkBytes>& chunks,
                                            juce::int64 declaredFormSize = -1)
    {
        const bool bigEndian = juce::String (formId) == "FORM";

        const auto writeLength = [bigEndian] (juce::MemoryOutputStream& stream, juce::int64 length)
        {
            if (bigEndian)
                stream.writeIntBigEndian ((int) (juce::uint32) length);
            else
                stream.writeInt ((int) (juce::uint32) length);
        };

        juce::MemoryOutputStream body;

        for (const auto& chunk : chunks)
        {
            body.write (chunk.id, 4);
            writeLength (body, chunk.declaredLength < 0 ? (juce::int64) chunk.body.getSize() : chunk.declaredLength);
            body << chunk.body;

            if ((chunk.body.getSize() & 1) != 0)
                body.writeByte (0);
        }

        juce::MemoryOutputStream out;
        out.write (formId, 4);
        writeLength (out, declaredFormSize < 0 ? (juce::int64) (4 + body.getDataSize()) : declaredFormSize);
        out.write (formType, 4);
        out << body.getMemoryBlock();
        return out.getMemoryBlock();
    }

    /** The body of a WAV fmt chunk of plain samples: tag 1 (PCM) or 3 (IEEE float). */
    inline juce::MemoryBlock makeFmt (int formatTag, int numChannels, int sampleRate, int bitsPerSample)
    {
        const auto blockAlign = numChannels * bitsPerSample / 8;
        juce::MemoryOutputStream format;
        format.writeShort ((short) formatTag);
        format.writeShort ((short) numChannels);
        format.writeInt (sampleRate);
        format.writeInt (sampleRate * blockAlign);
        format.writeShort ((short) blockAlign);
        format.writeShort ((short) bitsPerSample);
        return format.getMemoryBlock();
    }

    /** The body of an AIFF COMM chunk at 48 kHz; with a compression type (AIFC) when one is given. */
    inline juce::MemoryBlock makeComm (int numChannels, juce::uint32 numFrames, int bitsPerSample,
                                       const char* compressionType = nullptr)
    {
        // 48000 as an 80-bit extended float.
        constexpr juce::uint8 rate48k[10] = { 0x40, 0x0e, 0xbb, 0x80, 0, 0, 0, 0, 0, 0 };

        juce::MemoryOutputStream comm;
        comm.writeShortBigEndian ((short) numChannels);
        comm.writeIntBigEndian ((int) numFrames);
        comm.writeShortBigEndian ((short) bitsPerSample);
        comm.write (rate48k, sizeof (rate48k));

        if (compressionType != nullptr)
            comm.write (compressionType, 4);

        return comm.getMemoryBlock();
    }

    /** The body of an SSND chunk: no offset, no block size, then the samples. */
    inline juce::MemoryBlock makeSsnd (const juce::MemoryBlock& samples)
    {
        juce::MemoryOutputStream sound;
        sound.writeIntBigEndian (0);
        sound.writeIntBigEndian (0);
        sound << samples;
        return sound.getMemoryBlock();
    }

    /** The value of frame i of the test tone: a 16-bit sine of half full scale. */
    inline juce::int16 toneSample (int i)
    {
        return (juce::int16) std::lround (16384.0 * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * i / 48000.0));
    }

    /** numFrames of the mono test tone as 16-bit samples. */
    inline juce::MemoryBlock makeTone16 (int numFrames, bool bigEndian)
    {
        juce::MemoryOutputStream samples;

        for (int i = 0; i < numFrames; ++i)
        {
            if (bigEndian)
                samples.writeShortBigEndian (toneSample (i));
            else
                samples.writeShort (toneSample (i));
        }

        return samples.getMemoryBlock();
    }

    inline juce::MemoryBlock filledWith (size_t numBytes, char byte)
    {
        juce::MemoryBlock block (numBytes);
        block.fillWith ((juce::uint8) byte);
        return block;
    }

    inline juce::MemoryBlock textBytes (const char* text)
    {
        return juce::MemoryBlock (text, std::strlen (text));
    }

    inline juce::MemoryBlock joined (std::initializer_list<juce::MemoryBlock> parts)
    {
        juce::MemoryBlock all;

        for (const auto& part : parts)
            all.append (part.getData(), part.getSize());

        return all;
    }
}
