#include "NoiseReducer.h"
#include "SubprocessRunner.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <vorbis/vorbisfile.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

namespace
{
    constexpr int deepFilterTimeoutMs = 300000;
    constexpr int ffmpegTimeoutMs = 120000;

    //==============================================================================
    /** The files of one DeepFilterNet3 call, all inside a directory of the call's own.

        The names inside are fixed, but the directory is unique to the call, so calls
        that run at the same time never write one file, and whatever is found in the
        output directory was written by DeepFilterNet3 for this call. It lies in the
        target's directory, so the output reaches the target by a rename on the same
        file system. DeepFilterNet3 writes into a directory apart from its input, so
        an output named like its input cannot overwrite it.

        When the call ends, the directory goes with everything in it after a success;
        after a failure, whatever DeepFilterNet3 left behind stays in it.
    */
    struct WorkFiles
    {
        explicit WorkFiles (const juce::File& targetDirectory)
            : directory (NoiseReducer::createOwnDirectory (targetDirectory, "_df3_work_")),
              resampledInput (directory.getChildFile ("_df3_resampled_48k.wav")),
              outputDirectory (directory.getChildFile ("output")),
              resampledBack (directory.getChildFile ("_df3_resample_back.wav")),
              fittedToLength (directory.getChildFile ("_df3_fitted.wav"))
        {
            ready = directory != juce::File() && outputDirectory.createDirectory().wasOk();
        }

        ~WorkFiles()
        {
            if (directory == juce::File())
                return;

            if (succeeded)
            {
                directory.deleteRecursively();
            }
            else
            {
                // Deleting a directory only succeeds when it is empty.
                outputDirectory.deleteFile();
                directory.deleteFile();
            }
        }

        const juce::File directory, resampledInput, outputDirectory, resampledBack, fittedToLength;
        bool ready = false, succeeded = false;

        JUCE_DECLARE_NON_COPYABLE (WorkFiles)
    };

    //==============================================================================
    /** What a file's header says of its audio, with the frames counted as present. */
    struct AudioShape
    {
        int numChannels = 0;
        double sampleRate = 0.0;
        juce::int64 numFrames = 0;
        bool holdsMoreThan16Bits = false;

        double getDurationSeconds() const   { return sampleRate > 0.0 ? (double) numFrames / sampleRate : 0.0; }
    };

    /** The file's shape, or nothing when it cannot be read. Reads the header only, but for
        FLAC and Ogg Vorbis, whose frames are counted by decoding them.
    */
    std::optional<AudioShape> readShape (const juce::File& file)
    {
        const auto reader = NoiseReducer::createReaderFor (file);

        if (reader == nullptr)
            return std::nullopt;

        return AudioShape { (int) reader->numChannels, reader->sampleRate, reader->lengthInSamples,
                            NoiseReducer::holdsMoreThan16Bits (*reader) };
    }

    /** The rate truncated toward zero; a rate no int can hold, as a damaged header
        may give, becomes 0 so that it differs from every real rate.
    */
    int toWholeRate (double sampleRate)
    {
        // Every double strictly between these truncates to a value an int holds.
        constexpr auto lowestRate = (double) std::numeric_limits<int>::min() - 1.0;
        constexpr auto beyondHighestRate = (double) std::numeric_limits<int>::max() + 1.0;

        if (! (sampleRate > lowestRate && sampleRate < beyondHighestRate))
            return 0;

        return (int) sampleRate;
    }

    juce::StringArray buildDeepFilterCommand (const NoiseReducer::Config& config, const juce::File& fileToDenoise,
                                              const juce::File& outputDirectory)
    {
        // At 100 dB or more DeepFilterNet3 runs without a limit of its own.
        constexpr float noLimitDB = 100.0f;

        juce::StringArray args (config.deepFilterPath, fileToDenoise.getFullPathName(),
                                "--output-dir", outputDirectory.getFullPathName());

        if (config.attenuationLimitDB < noLimitDB)
        {
            args.add ("--atten-lim");
            args.add (juce::String (config.attenuationLimitDB));
        }

        return args;
    }

    /** A run that exited by itself with 0 in time; one that crashed or was killed, even
        with nothing but exit code 0 to show for it, may have left its output half-written.
    */
    bool ranToCompletion (const SubprocessRunner::Result& run)
    {
        return run.exitCode == 0 && ! run.timedOut && run.terminatingSignal == 0 && ! run.statusLost;
    }

    /** An empty program path runs nothing; the reason is that the option was left out. */
    bool isNotGiven (const juce::String& programPath)
    {
        return programPath.unquoted().isEmpty();
    }

    juce::String describeTimeLimit (int timeoutMs)
    {
        return "timed out after " + juce::String (timeoutMs / 1000) + " s";
    }

    /** What a failed run printed, and why it ended when its exit code does not say: the
        signal that ended it, the time limit that did, that how it ended is not known, or
        that no DeepFilterNet3 program was given.
    */
    juce::String describeFailedRun (const SubprocessRunner::Result& run, int timeoutMs, const juce::String& deepFilterPath)
    {
        const auto printed = run.output.trim();
        const auto separator = printed.isEmpty() ? "" : " ";

        if (run.statusLost)
            return printed + separator + "(exit status lost)";

        if (run.timedOut)
            return printed + separator + "(" + describeTimeLimit (timeoutMs) + ")";

        if (isNotGiven (deepFilterPath))
            return printed + separator + "(--deepfilter-path not given)";

        if (run.terminatingSignal == 0)
            return printed;

        return printed + separator + "(ended by signal " + juce::String (run.terminatingSignal) + ")";
    }

    /** The file DeepFilterNet3 wrote for baseName: under its usual name, under the
        base name alone, or else the first WAV file whose name holds the base name.
    */
    juce::File findDeepFilterOutput (const juce::File& outputDirectory, const juce::String& baseName,
                                     const juce::File& inputFile, const juce::File& targetFile)
    {
        const auto usualName = outputDirectory.getChildFile (baseName + "_DeepFilterNet3.wav");

        if (usualName.existsAsFile())
            return usualName;

        const auto plainName = outputDirectory.getChildFile (baseName + ".wav");

        if (plainName.existsAsFile() && plainName != inputFile)
            return plainName;

        // Listed with "*" and filtered here, so that an extension in any case counts
        // whatever way the directory listing matches its wildcard.
        for (const auto& file : outputDirectory.findChildFiles (juce::File::findFiles, false, "*"))
            if (file.hasFileExtension ("wav") && file != inputFile && file != targetFile
                 && file.getFileName().contains (baseName))
                return file;

        return {};
    }

    /** Moves (or, failing that, copies) the output onto the target. A target that is
        the input file itself is refused: the input must survive every call, and the
        caller goes on with it unchanged.
    */
    bool putAtTarget (const juce::File& output, const juce::File& targetFile, const juce::File& inputFile)
    {
        if (output == targetFile)
            return true;

        if (targetFile == inputFile)
            return false;

        targetFile.deleteFile();

        if (output.moveFileTo (targetFile))
            return true;

        if (! output.copyFileTo (targetFile))
            return false;

        output.deleteFile();
        return true;
    }

    /** Renames source over destination in one step. JUCE's replaceFileIn falls back to
        a copy that deletes the destination first, so a failure could lose it; a plain
        rename either replaces it whole or leaves it as it was.
    */
    bool renameOver (const juce::File& source, const juce::File& destination)
    {
        return std::rename (source.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) == 0;
    }

    /** Brings the denoised target back to the input's own rate; true when the target is
        now at that rate. When any step fails the target stays as it is, at the model's
        rate: the call succeeds either way.
    */
    bool convertBackToInputRate (const AudioShape& input, const juce::File& targetFile,
                                 const juce::File& resampledBack, const juce::String& ffmpegPath)
    {
        return NoiseReducer::resampleWav (targetFile, resampledBack, toWholeRate (input.sampleRate), ffmpegPath,
                                          input.holdsMoreThan16Bits)
                && renameOver (resampledBack, targetFile);
    }

    /** Writes the first numFrames frames of the reader's audio as a WAV file, silence past
        the end of what it holds, a block at a time: 32-bit float with asFloat, else 16-bit
        PCM. False unless every byte arrived.
    */
    bool writeFrames (juce::AudioFormatReader& reader, bool asFloat, juce::int64 numFrames, const juce::File& file)
    {
        constexpr int blockFrames = 16384;

        file.deleteFile();
        std::unique_ptr<juce::FileOutputStream> stream (file.createOutputStream());

        if (stream == nullptr)
            return false;

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), reader.sampleRate,
                                                                              reader.numChannels,
                                                                              asFloat ? 32 : 16, {}, 0));
        if (writer == nullptr)
            return false;

        auto& fileStream = *stream.release();   // the writer owns it now
        juce::AudioBuffer<float> block ((int) reader.numChannels, blockFrames);
        bool wrote = true;

        for (juce::int64 start = 0; start < numFrames && wrote; start += blockFrames)
        {
            const auto frames = (int) juce::jmin ((juce::int64) blockFrames, numFrames - start);
            wrote = reader.read (&block, 0, frames, start, true, true)
                     && writer->writeFromAudioSampleBuffer (block, 0, frames);
        }

        wrote = writer->flush() && wrote;
        fileStream.flush();
        wrote = fileStream.getStatus().wasOk() && wrote;
        writer.reset();
        return wrote;
    }

    /** Cuts the denoised target, or pads it with silence at its end, to the input's own
        length: a resampling round trip hands back a sample more or less, and the master
        must be exactly as long as its take. A target of the right length stays as it is.
    */
    bool fitToLength (const juce::File& targetFile, juce::int64 numFrames, const juce::File& fitted)
    {
        auto reader = NoiseReducer::createReaderFor (targetFile);

        if (reader == nullptr)
            return false;

        if (reader->lengthInSamples == numFrames)
            return true;

        const bool written = writeFrames (*reader, NoiseReducer::holdsMoreThan16Bits (*reader), numFrames, fitted);
        reader.reset();

        return written && renameOver (fitted, targetFile);
    }

    //==============================================================================
    juce::String describeShape (const AudioShape& shape, int wholeRate)
    {
        return juce::String (shape.numChannels) + " channels, " + juce::String (wholeRate) + "Hz, "
               + juce::String (shape.getDurationSeconds(), 3, false) + "s";
    }

    /** Empty when the denoised file has the input's channels, the expected rate and the
        input's length, compared as durations; otherwise what it has instead. Decided
        from the header, so an oversized file costs no more than a small one.
    */
    juce::String describeMismatch (const juce::File& denoisedFile, const AudioShape& input, int expectedRate)
    {
        // A resampling round trip moves the length by a few samples; a denoiser hands
        // back every frame it was given.
        constexpr double lengthToleranceSeconds = 0.010;

        const auto denoised = readShape (denoisedFile);

        if (! denoised.has_value())
            return "not a readable audio file";

        const auto denoisedRate = toWholeRate (denoised->sampleRate);

        // Nothing handed back for a take that holds something is no denoised take, however
        // short the take.
        const bool emptied = denoised->numFrames == 0 && input.numFrames > 0;

        if (! emptied && denoised->numChannels == input.numChannels && denoisedRate == expectedRate
             && std::abs (denoised->getDurationSeconds() - input.getDurationSeconds()) <= lengthToleranceSeconds)
            return {};

        return "expected " + describeShape (input, expectedRate) + "; got "
               + (emptied ? juce::String ("no audio") : describeShape (*denoised, denoisedRate));
    }

    /** Takes a rejected output away from the target, so that it is never taken for the
        denoised audio; it stays in the work directory for inspection when it can be
        moved there.
    */
    void setAsideRejectedOutput (const juce::File& targetFile, const juce::File& workDirectory)
    {
        if (! targetFile.moveFileTo (workDirectory.getChildFile (targetFile.getFileName())))
            targetFile.deleteFile();
    }

    //==============================================================================
    // Opening a file from outside
    //
    // JUCE's readers parse every metadata chunk they meet and believe every length and count
    // a header gives: some allocate what a chunk claims, some loop to a count whatever the
    // chunk holds, some divide by a frame size of 0. So the readers are never handed a file
    // from outside. A WAV or AIFF file's chunks are walked here, bounded by the file's size;
    // the format and the sample data are checked, and the reader gets a clean header of our
    // own followed by the sample bytes alone. A FLAC or Ogg Vorbis file goes to its decoder,
    // but its length is what the decoder delivers, not what a header claims.

    int chunkId (const char* name) noexcept
    {
        return (int) juce::ByteOrder::littleEndianInt (name);
    }

    /** A stream of a header held in memory followed by a byte range of a file: what the
        readers see of a file from outside.
    */
    class HeadedFileStream final : public juce::InputStream
    {
    public:
        HeadedFileStream (juce::MemoryBlock headerToPresent, const juce::File& file,
                          juce::int64 regionStart, juce::int64 regionLength)
            : header (std::move (headerToPresent)), source (file), start (regionStart), length (regionLength)
        {
        }

        bool openedOk() const                       { return source.openedOk(); }
        juce::int64 getTotalLength() override       { return (juce::int64) header.getSize() + length; }
        bool isExhausted() override                 { return position >= getTotalLength(); }
        juce::int64 getPosition() override          { return position; }

        bool setPosition (juce::int64 newPosition) override
        {
            position = juce::jlimit ((juce::int64) 0, getTotalLength(), newPosition);
            return true;
        }

        int read (void* destBuffer, int maxBytesToRead) override
        {
            auto* dest = static_cast<char*> (destBuffer);
            const auto headerSize = (juce::int64) header.getSize();
            int done = 0;

            if (position < headerSize && maxBytesToRead > 0)
            {
                const auto fromHeader = (int) juce::jmin ((juce::int64) maxBytesToRead, headerSize - position);
                std::memcpy (dest, static_cast<const char*> (header.getData()) + position, (size_t) fromHeader);
                position += fromHeader;
                done = fromHeader;
            }

            const auto fromFile = (int) juce::jmin ((juce::int64) (maxBytesToRead - done), getTotalLength() - position);

            if (fromFile > 0 && source.setPosition (start + position - headerSize))
            {
                const auto got = source.read (dest + done, fromFile);

                if (got > 0)
                {
                    position += got;
                    done += got;
                }
            }

            return done;
        }

    private:
        const juce::MemoryBlock header;
        juce::FileInputStream source;
        const juce::int64 start, length;
        juce::int64 position = 0;
    };

    using Reader = std::unique_ptr<juce::AudioFormatReader>;

    /** Hands the format a stream over the file's region behind the header; nothing when the
        file cannot be opened or the format refuses what it is given.
    */
    Reader openWith (juce::AudioFormat& format, juce::MemoryBlock header, const juce::File& file,
                     juce::int64 regionStart, juce::int64 regionLength)
    {
        auto stream = std::make_unique<HeadedFileStream> (std::move (header), file, regionStart, regionLength);

        if (! stream->openedOk())
            return {};

        return Reader (format.createReaderFor (stream.release(), true));
    }

    //==============================================================================
    /** A chunk of a RIFF or IFF file: its id, where its body starts and the length it declares. */
    struct Chunk
    {
        int id = 0;
        juce::int64 bodyStart = 0, length = 0;

        juce::int64 bodyEnd() const noexcept   { return bodyStart + length; }
    };

    /** The bytes of a chunk's body, or nothing when the file ends before they do. */
    std::optional<juce::MemoryBlock> readBody (juce::InputStream& in, const Chunk& chunk, juce::int64 bytesNeeded)
    {
        if (chunk.length < bytesNeeded || chunk.bodyStart + bytesNeeded > in.getTotalLength()
             || ! in.setPosition (chunk.bodyStart))
            return std::nullopt;

        juce::MemoryBlock body ((size_t) bytesNeeded);

        if (in.read (body.getData(), (int) bytesNeeded) != (int) bytesNeeded)
            return std::nullopt;

        return body;
    }

    /** Calls visit for every chunk behind the 12-byte form header, in order, up to the end of
        the file (the form's own length is not believed); visit returns false to stop, and may
        correct the length of the chunk it is given. Each step costs the same, so the walk is
        bounded by the file's size whatever its chunks declare.
    */
    template <typename Visit>
    void walkChunks (juce::InputStream& in, bool bigEndian, Visit&& visit)
    {
        constexpr juce::int64 formHeaderSize = 12, chunkHeaderSize = 8;
        const auto fileSize = in.getTotalLength();

        for (auto next = formHeaderSize; next + chunkHeaderSize <= fileSize;)
        {
            if (! in.setPosition (next))
                return;

            Chunk chunk;
            chunk.id = in.readInt();
            chunk.length = (juce::int64) (juce::uint32) (bigEndian ? in.readIntBigEndian() : in.readInt());
            chunk.bodyStart = next + chunkHeaderSize;

            if (! visit (chunk))
                return;

            next = chunk.bodyEnd() + (chunk.length & 1);
        }
    }

    juce::uint16 littleEndian16 (const juce::MemoryBlock& bytes, size_t offset)
    {
        return juce::ByteOrder::littleEndianShort (static_cast<const char*> (bytes.getData()) + offset);
    }

    juce::uint32 littleEndian32 (const juce::MemoryBlock& bytes, size_t offset)
    {
        return juce::ByteOrder::littleEndianInt (static_cast<const char*> (bytes.getData()) + offset);
    }

    juce::uint16 bigEndian16 (const juce::MemoryBlock& bytes, size_t offset)
    {
        return juce::ByteOrder::bigEndianShort (static_cast<const char*> (bytes.getData()) + offset);
    }

    juce::uint32 bigEndian32 (const juce::MemoryBlock& bytes, size_t offset)
    {
        return juce::ByteOrder::bigEndianInt (static_cast<const char*> (bytes.getData()) + offset);
    }

    /** The sample sizes JUCE's WAV and AIFF readers decode; a float sample is 32 bits. */
    bool isDecodableSampleSize (unsigned int bitsPerSample, bool isFloat) noexcept
    {
        if (isFloat)
            return bitsPerSample == 32;

        return bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32;
    }

    /** Where a file's sample data lies, as far as the file really holds it. */
    struct SampleRegion
    {
        juce::int64 start = 0, numBytes = 0;
    };

    /** The bytes of the data a chunk declares that the file holds, from start on. */
    SampleRegion regionPresent (juce::InputStream& in, juce::int64 start, juce::int64 declaredBytes)
    {
        const auto present = juce::jmax ((juce::int64) 0, in.getTotalLength() - start);
        return { start, juce::jmin (declaredBytes, present) };
    }

    /** A sample data length for the 32-bit size field of a header we hand a reader. The
        reader's frame count is set from our own count afterwards, so a longer file only
        needs a size that fits, leaving room for the form's size, which counts the header
        chunks too, and which the AIFF reader takes as signed.
    */
    juce::uint32 clampedSize (juce::int64 numBytes) noexcept
    {
        constexpr juce::int64 largest = 0x7fff0000;
        return (juce::uint32) juce::jmin (numBytes, largest);
    }

    //==============================================================================
    // Ogg Vorbis

    size_t readForVorbis (void* destination, size_t size, size_t count, void* stream)
    {
        return size == 0 ? 0 : (size_t) static_cast<juce::InputStream*> (stream)->read (destination, (int) (size * count)) / size;
    }

    int seekForVorbis (void* stream, ogg_int64_t offset, int whence)
    {
        auto* in = static_cast<juce::InputStream*> (stream);

        if (whence == SEEK_CUR)
            offset += in->getPosition();
        else if (whence == SEEK_END)
            offset += in->getTotalLength();

        return in->setPosition (offset) ? 0 : -1;
    }

    long tellForVorbis (void* stream)
    {
        return (long) static_cast<juce::InputStream*> (stream)->getPosition();
    }

    /** The frames the Vorbis decoder delivers from the stream, decoding it once without
        keeping the audio: libvorbisfile's own total rests on the granule positions the file
        gives. Nothing when the stream cannot be opened, or when one of its chained streams
        has another channel count or rate than the first: JUCE's reader would read past the
        end of the decoder's channels.
    */
    std::optional<juce::int64> countVorbisFrames (juce::InputStream& in)
    {
        constexpr int framesPerStep = 4096;
        const ov_callbacks callbacks { readForVorbis, seekForVorbis, nullptr, tellForVorbis };
        OggVorbis_File vorbis;

        if (ov_open_callbacks (&in, &vorbis, nullptr, 0, callbacks) != 0)
            return std::nullopt;

        std::optional<juce::int64> numFrames;
        const auto* first = ov_info (&vorbis, 0);
        bool linksAgree = first != nullptr;

        for (long link = 1; linksAgree && link < ov_streams (&vorbis); ++link)
        {
            const auto* info = ov_info (&vorbis, (int) link);
            linksAgree = info != nullptr && info->channels == first->channels && info->rate == first->rate;
        }

        if (linksAgree)
        {
            juce::int64 delivered = 0;
            float** pcm = nullptr;
            int link = 0;

            // A hole (a page lost in the middle) is reported once and decoding goes on past it;
            // the end of the stream, or any other error, ends what the decoder delivers.
            for (long got; (got = ov_read_float (&vorbis, &pcm, framesPerStep, &link)) > 0 || got == OV_HOLE;)
                delivered += juce::jmax (0L, got);

            numFrames = delivered;
        }

        ov_clear (&vorbis);
        return numFrames;
    }

    /** An Ogg Vorbis stream as long as what its decoder delivers. JUCE's reader takes the
        total its granule positions claim, cut to 32 bits, and sizes its buffer and places its
        reads by that claim: the frames of a stream that delivers more than it claims (a damaged
        or overflowing granule position, a stream appended under the same serial number) cannot
        be read in order, so such a stream gets no reader rather than a master of its claim. A
        stream that claims frames and delivers none (every audio page damaged) has lost its
        audio, which is no empty take.
    */
    Reader openOggVorbis (const juce::File& file, juce::int64 regionStart, juce::int64 regionLength)
    {
        HeadedFileStream counted ({}, file, regionStart, regionLength);
        const auto delivered = counted.openedOk() ? countVorbisFrames (counted) : std::nullopt;

        if (! delivered.has_value())
            return {};

        juce::OggVorbisAudioFormat ogg;
        auto reader = openWith (ogg, {}, file, regionStart, regionLength);

        const auto claimed = reader != nullptr ? reader->lengthInSamples : 0;

        if (reader == nullptr || *delivered > claimed || (*delivered == 0 && claimed > 0))
            return {};

        reader->lengthInSamples = *delivered;
        return reader;
    }

    //==============================================================================
    // WAV

    using SubFormatGuid = std::array<juce::uint8, 16>;

    constexpr SubFormatGuid pcmSubFormat          { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
    constexpr SubFormatGuid floatSubFormat        { 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
    constexpr SubFormatGuid ambisonicPcmSubFormat { 0x01, 0x00, 0x00, 0x00, 0x21, 0x07, 0xd3, 0x11, 0x86, 0x44, 0xc8, 0xc1, 0xca, 0x00, 0x00, 0x00 };

    enum class WavEncoding { unreadable, pcm, ieeeFloat, oggVorbis };

    /** What a WAV fmt chunk declares, as far as the program reads it. */
    struct WavFormat
    {
        WavEncoding encoding = WavEncoding::unreadable;
        juce::uint16 numChannels = 0, bitsPerSample = 0;
        juce::uint32 sampleRate = 0;

        juce::int64 bytesPerFrame() const noexcept   { return (juce::int64) numChannels * bitsPerSample / 8; }
    };

    /** The encoding of a fmt chunk: its tag, or for an extensible one the sub-format's GUID. */
    WavEncoding encodingOf (const juce::MemoryBlock& format)
    {
        constexpr int pcmTag = 1, floatTag = 3, extensibleTag = 0xfffe;
        constexpr size_t subFormatOffset = 24, extensibleSize = subFormatOffset + sizeof (SubFormatGuid);
        const auto tag = (int) littleEndian16 (format, 0);

        if (tag == pcmTag)
            return WavEncoding::pcm;

        if (tag == floatTag)
            return WavEncoding::ieeeFloat;

        // The Ogg Vorbis modes 1, 2 and 3, with and without their "plus".
        for (const auto oggTag : { 0x674f, 0x6750, 0x6751, 0x676f, 0x6770, 0x6771 })
            if (tag == oggTag)
                return WavEncoding::oggVorbis;

        if (tag != extensibleTag || format.getSize() < extensibleSize)
            return WavEncoding::unreadable;

        SubFormatGuid subFormat {};
        std::memcpy (subFormat.data(), static_cast<const char*> (format.getData()) + subFormatOffset, subFormat.size());

        if (subFormat == pcmSubFormat || subFormat == ambisonicPcmSubFormat)
            return WavEncoding::pcm;

        return subFormat == floatSubFormat ? WavEncoding::ieeeFloat : WavEncoding::unreadable;
    }

    /** The format a fmt chunk declares; unreadable when its fields are cut short, or give no
        channel, no rate, or a sample the reader cannot decode.
    */
    WavFormat parseWavFormat (juce::InputStream& in, const Chunk& chunk)
    {
        constexpr juce::int64 basicFieldsSize = 16, extensibleFieldsSize = 40;
        const auto body = readBody (in, chunk, juce::jmin (chunk.length, extensibleFieldsSize));

        if (! body.has_value() || body->getSize() < (size_t) basicFieldsSize)
            return {};

        WavFormat format;
        format.encoding = encodingOf (*body);
        format.numChannels = littleEndian16 (*body, 2);
        format.sampleRate = littleEndian32 (*body, 4);
        format.bitsPerSample = littleEndian16 (*body, 14);

        // The reader takes the rate as a signed figure.
        const bool fieldsUsable = format.numChannels > 0 && format.sampleRate > 0
                                   && format.sampleRate <= (juce::uint32) std::numeric_limits<int>::max();
        const bool decodable = format.encoding == WavEncoding::oggVorbis
                                || isDecodableSampleSize (format.bitsPerSample, format.encoding == WavEncoding::ieeeFloat);

        if (! (fieldsUsable && decodable))
            format.encoding = WavEncoding::unreadable;

        return format;
    }

    /** The data length an RF64 file's ds64 chunk gives; it stands for the data chunk's own. */
    std::optional<juce::int64> rf64DataLength (juce::InputStream& in, const Chunk& chunk)
    {
        constexpr juce::int64 ds64MinimumSize = 28, dataSizeOffset = 8;
        const auto body = readBody (in, chunk, ds64MinimumSize);

        if (chunk.id != chunkId ("ds64") || ! body.has_value())
            return std::nullopt;

        const auto dataLength = (juce::int64) juce::ByteOrder::littleEndianInt64 (static_cast<const char*> (body->getData()) + dataSizeOffset);
        return dataLength >= 0 ? std::optional<juce::int64> (dataLength) : std::nullopt;
    }

    /** A 44-byte RIFF/WAVE header of a plain fmt chunk and a data chunk of dataBytes. */
    juce::MemoryBlock makeWavHeader (const WavFormat& format, juce::int64 dataBytes)
    {
        constexpr int pcmTag = 1, floatTag = 3, fmtSize = 16;
        const auto dataSize = clampedSize (dataBytes);
        const auto blockAlign = (juce::uint32) format.bytesPerFrame();

        juce::MemoryOutputStream header;
        header.write ("RIFF", 4);
        header.writeInt ((int) (4 + 8 + fmtSize + 8 + dataSize));
        header.write ("WAVE", 4);
        header.write ("fmt ", 4);
        header.writeInt (fmtSize);
        header.writeShort ((short) (format.encoding == WavEncoding::ieeeFloat ? floatTag : pcmTag));
        header.writeShort ((short) format.numChannels);
        header.writeInt ((int) format.sampleRate);
        header.writeInt ((int) (format.sampleRate * blockAlign));
        header.writeShort ((short) blockAlign);
        header.writeShort ((short) format.bitsPerSample);
        header.write ("data", 4);
        header.writeInt ((int) dataSize);
        return header.getMemoryBlock();
    }

    /** A data chunk of no bytes in a RIFF form whose own size ends before the samples: the
        header of a recording whose writer never came back to fill in its sizes. Its samples run
        to the end of the file, as FFmpeg reads them; a form that goes on past the chunk holds a
        take that is really empty.
    */
    bool sizesNeverWritten (const Chunk& data, juce::int64 formEnd) noexcept
    {
        return data.length == 0 && formEnd <= data.bodyStart;
    }

    /** A RIFF or RF64 WAV file: its first fmt chunk and its first data chunk, in either order. */
    Reader openWav (const juce::File& file, juce::InputStream& in)
    {
        constexpr juce::int64 formIdAndSizeBytes = 8;
        const auto formId = in.readInt();
        const auto formEnd = formIdAndSizeBytes + (juce::int64) (juce::uint32) in.readInt();

        const bool isRf64 = formId == chunkId ("RF64");

        if (! ((formId == chunkId ("RIFF") || isRf64) && in.readInt() == chunkId ("WAVE")))
            return {};

        std::optional<WavFormat> format;
        std::optional<SampleRegion> data;
        std::optional<juce::int64> rf64Length;
        bool firstChunk = true;

        walkChunks (in, false, [&] (Chunk& chunk)
        {
            if (std::exchange (firstChunk, false) && isRf64)
            {
                rf64Length = rf64DataLength (in, chunk);
                return rf64Length.has_value();
            }

            if (chunk.id == chunkId ("fmt ") && ! format.has_value())
            {
                format = parseWavFormat (in, chunk);
            }
            else if (chunk.id == chunkId ("data") && ! data.has_value())
            {
                if (isRf64)
                    chunk.length = *rf64Length;
                else if (sizesNeverWritten (chunk, formEnd))
                    chunk.length = in.getTotalLength() - chunk.bodyStart;

                data = regionPresent (in, chunk.bodyStart, chunk.length);
            }

            return ! (format.has_value() && data.has_value());
        });

        if (! format.has_value() || ! data.has_value() || format->encoding == WavEncoding::unreadable)
            return {};

        if (format->encoding == WavEncoding::oggVorbis)
            return openOggVorbis (file, data->start, data->numBytes);

        const auto numFrames = data->numBytes / format->bytesPerFrame();
        const auto numBytes = numFrames * format->bytesPerFrame();
        juce::WavAudioFormat wav;
        auto reader = openWith (wav, makeWavHeader (*format, numBytes), file, data->start, numBytes);

        if (reader != nullptr)
            reader->lengthInSamples = numFrames;

        return reader;
    }

    //==============================================================================
    // AIFF and AIFC

    enum class AiffEncoding { unreadable, bigEndianPcm, littleEndianPcm, bigEndianFloat };

    /** What an AIFF or AIFC COMM chunk declares. */
    struct AiffFormat
    {
        AiffEncoding encoding = AiffEncoding::unreadable;
        juce::uint16 numChannels = 0, bitsPerSample = 0;
        juce::uint32 numFrames = 0;
        juce::MemoryBlock sampleRate;   // the 80-bit extended float, handed on as it is
        bool hasCompressionType = false;

        juce::int64 bytesPerFrame() const noexcept   { return (juce::int64) numChannels * bitsPerSample / 8; }
    };

    constexpr juce::int64 commBasicSize = 18, commWithTypeSize = 22, extendedRateOffset = 8, extendedRateSize = 10;

    AiffEncoding encodingOfCompressionType (juce::uint32 type)
    {
        const auto is = [type] (const char* name) { return type == juce::ByteOrder::bigEndianInt (name); };

        if (is ("NONE") || is ("twos"))
            return AiffEncoding::bigEndianPcm;

        if (is ("sowt"))
            return AiffEncoding::littleEndianPcm;

        return is ("fl32") || is ("FL32") ? AiffEncoding::bigEndianFloat : AiffEncoding::unreadable;
    }

    const char* compressionTypeOf (AiffEncoding encoding)
    {
        if (encoding == AiffEncoding::littleEndianPcm)
            return "sowt";

        return encoding == AiffEncoding::bigEndianFloat ? "fl32" : "NONE";
    }

    /** The format a COMM chunk declares; unreadable when its fields are cut short, or give no
        channel or a sample the reader cannot decode. A chunk without a compression type holds
        big-endian PCM, whatever the form's type.
    */
    AiffFormat parseAiffFormat (juce::InputStream& in, const Chunk& chunk)
    {
        const auto bytesNeeded = chunk.length > commBasicSize ? commWithTypeSize : commBasicSize;
        const auto body = readBody (in, chunk, bytesNeeded);

        if (! body.has_value())
            return {};

        AiffFormat format;
        format.numChannels = bigEndian16 (*body, 0);
        format.numFrames = bigEndian32 (*body, 2);
        format.bitsPerSample = bigEndian16 (*body, 6);
        format.sampleRate.append (static_cast<const char*> (body->getData()) + extendedRateOffset, (size_t) extendedRateSize);
        format.hasCompressionType = bytesNeeded == commWithTypeSize;
        format.encoding = format.hasCompressionType ? encodingOfCompressionType (bigEndian32 (*body, (size_t) commBasicSize))
                                                    : AiffEncoding::bigEndianPcm;

        if (format.numChannels == 0
             || ! isDecodableSampleSize (format.bitsPerSample, format.encoding == AiffEncoding::bigEndianFloat))
            format.encoding = AiffEncoding::unreadable;

        return format;
    }

    /** The sound data of an SSND chunk, past its offset and block-size fields and the offset
        they give; nothing when that offset lies beyond the chunk.
    */
    std::optional<SampleRegion> parseSoundData (juce::InputStream& in, const Chunk& chunk)
    {
        constexpr juce::int64 fieldsSize = 8;
        const auto fields = readBody (in, chunk, fieldsSize);

        if (! fields.has_value())
            return std::nullopt;

        const auto start = chunk.bodyStart + fieldsSize + (juce::int64) bigEndian32 (*fields, 0);

        if (start > chunk.bodyEnd())
            return std::nullopt;

        return regionPresent (in, start, chunk.bodyEnd() - start);
    }

    /** A FORM header of a COMM chunk (with its compression type when the file gave one) and an
        SSND chunk of dataBytes with no offset.
    */
    juce::MemoryBlock makeAiffHeader (const AiffFormat& format, juce::uint32 numFrames, juce::int64 dataBytes)
    {
        const auto commSize = (int) (format.hasCompressionType ? commWithTypeSize : commBasicSize);
        const auto soundSize = (int) (8 + clampedSize (dataBytes));

        juce::MemoryOutputStream header;
        header.write ("FORM", 4);
        header.writeIntBigEndian (4 + 8 + commSize + 8 + soundSize);
        header.write (format.hasCompressionType ? "AIFC" : "AIFF", 4);
        header.write ("COMM", 4);
        header.writeIntBigEndian (commSize);
        header.writeShortBigEndian ((short) format.numChannels);
        header.writeIntBigEndian ((int) numFrames);
        header.writeShortBigEndian ((short) format.bitsPerSample);
        header << format.sampleRate;

        if (format.hasCompressionType)
            header.write (compressionTypeOf (format.encoding), 4);

        header.write ("SSND", 4);
        header.writeIntBigEndian (soundSize);
        header.writeIntBigEndian (0);   // offset
        header.writeIntBigEndian (0);   // block size
        return header.getMemoryBlock();
    }

    /** An AIFF or AIFC file: its first COMM chunk and its first SSND chunk, in either order. */
    Reader openAiff (const juce::File& file, juce::InputStream& in)
    {
        const auto formId = in.readInt();
        in.skipNextBytes (4);
        const auto formType = in.readInt();

        if (formId != chunkId ("FORM") || ! (formType == chunkId ("AIFF") || formType == chunkId ("AIFC")))
            return {};

        std::optional<AiffFormat> format;
        std::optional<SampleRegion> sound;
        bool soundFound = false;

        walkChunks (in, true, [&] (Chunk& chunk)
        {
            if (chunk.id == chunkId ("COMM") && ! format.has_value())
                format = parseAiffFormat (in, chunk);
            else if (chunk.id == chunkId ("SSND") && ! std::exchange (soundFound, true))
                sound = parseSoundData (in, chunk);

            return ! (format.has_value() && soundFound);
        });

        if (! format.has_value() || format->encoding == AiffEncoding::unreadable || ! sound.has_value())
            return {};

        const auto& data = *sound;
        const auto numFrames = juce::jmin ((juce::int64) format->numFrames, data.numBytes / format->bytesPerFrame());
        const auto numBytes = numFrames * format->bytesPerFrame();
        juce::AiffAudioFormat aiff;
        auto reader = openWith (aiff, makeAiffHeader (*format, (juce::uint32) numFrames, numBytes), file, data.start, numBytes);

        if (reader != nullptr)
            reader->lengthInSamples = numFrames;

        return reader;
    }

    //==============================================================================
    // FLAC

    /** Where a FLAC stream's STREAMINFO block lies: the marker and the block, after any ID3v2
        tag in front of them, which the decoder would skip as well.
    */
    juce::int64 findFlacStreamInfo (juce::InputStream& in)
    {
        constexpr juce::int64 id3HeaderSize = 10, id3FooterSize = 10;
        constexpr int id3FooterFlag = 0x10;
        juce::int64 start = 0;
        char head[id3HeaderSize] = {};

        if (in.read (head, (int) id3HeaderSize) == (int) id3HeaderSize && std::memcmp (head, "ID3", 3) == 0)
        {
            // A size of four 7-bit bytes.
            juce::int64 tagSize = 0;

            for (int i = 6; i < 10; ++i)
                tagSize = (tagSize << 7) | (head[i] & 0x7f);

            start = id3HeaderSize + tagSize + ((head[5] & id3FooterFlag) != 0 ? id3FooterSize : 0);
        }

        return start;
    }

    /** A FLAC file: the decoder is given the stream with the total-sample count of its
        STREAMINFO block cleared, so that JUCE's FLAC reader counts the frames the decoder
        delivers before it reads any; past that count a damaged file would be padded with
        silence up to whatever the block claimed.
    */
    Reader openFlac (const juce::File& file, juce::InputStream& in)
    {
        constexpr int markerSize = 4, blockHeaderSize = 4, streamInfoSize = 34;
        constexpr int totalSamplesOffset = 13;   // its top 4 bits share a byte with the sample size
        constexpr int headSize = markerSize + blockHeaderSize + streamInfoSize;

        const auto start = findFlacStreamInfo (in);
        juce::MemoryBlock head ((size_t) headSize);
        auto* bytes = static_cast<juce::uint8*> (head.getData());

        if (! in.setPosition (start) || in.read (bytes, headSize) != headSize
             || std::memcmp (bytes, "fLaC", markerSize) != 0
             || (bytes[markerSize] & 0x7f) != 0    // the first block must be STREAMINFO...
             || (bigEndian32 (head, markerSize) & 0xffffff) != (juce::uint32) streamInfoSize)   // ...of its one size
            return {};

        auto* totalSamples = bytes + markerSize + blockHeaderSize + totalSamplesOffset;
        auto claimed = (juce::int64) (totalSamples[0] & 0x0f);

        for (int i = 1; i < 5; ++i)
            claimed = (claimed << 8) | totalSamples[i];

        totalSamples[0] &= 0xf0;
        std::fill (totalSamples + 1, totalSamples + 5, (juce::uint8) 0);

        const auto restStart = start + headSize;
        juce::FlacAudioFormat flac;
        auto reader = openWith (flac, std::move (head), file, restStart, juce::jmax ((juce::int64) 0, in.getTotalLength() - restStart));

        if (reader == nullptr || claimed == 0)   // no block claimed a count: the reader's own stands
            return reader;

        // Frames claimed and not one delivered whole (every frame fails its checksum, or the file
        // ends inside the first): the sample data is lost, which is no empty take.
        if (reader->lengthInSamples == 0)
            return {};

        reader->lengthInSamples = juce::jmin (reader->lengthInSamples, claimed);
        return reader;
    }
}

//==============================================================================
NoiseReducer::Result NoiseReducer::process (const juce::File& inputFile, const juce::File& targetFile,
                                            const Config& config)
{
    juce::Logger::writeToLog (juce::String::repeatedString ("=", 40));
    juce::Logger::writeToLog ("[NoiseReducer] Starting noise reduction pipeline");
    juce::Logger::writeToLog ("[NoiseReducer] Input:  " + inputFile.getFullPathName());
    juce::Logger::writeToLog ("[NoiseReducer] Output: " + targetFile.getFullPathName());

    const auto startTime = juce::Time::getMillisecondCounterHiRes();
    auto result = runDeepFilterNet3 (inputFile, targetFile, config);

    if (result.success)
    {
        result.processingTimeMs = juce::Time::getMillisecondCounterHiRes() - startTime;
        juce::Logger::writeToLog ("[NoiseReducer] DeepFilterNet3 succeeded in "
                                  + juce::String (result.processingTimeMs, 1, false) + "ms");
        return result;
    }

    juce::Logger::writeToLog ("[NoiseReducer] DeepFilterNet3 FAILED: " + result.errorMessage);
    juce::Logger::writeToLog ("[NoiseReducer] Returning original audio (passthrough) to preserve studio quality.");

    Result passthroughResult;
    passthroughResult.success = true;
    passthroughResult.engine = passthrough;
    passthroughResult.outputFile = inputFile;
    passthroughResult.errorMessage = "DeepFilterNet3 failed. Audio unchanged.";
    passthroughResult.processingTimeMs = juce::Time::getMillisecondCounterHiRes() - startTime;
    return passthroughResult;
}

NoiseReducer::Result NoiseReducer::runDeepFilterNet3 (const juce::File& inputFile, const juce::File& targetFile,
                                                      const Config& config)
{
    Result result;
    result.engine = deepFilterNet3;

    const auto input = readShape (inputFile);

    if (! input.has_value())
    {
        result.errorMessage = "Cannot read input WAV file";
        return result;
    }

    const auto targetDirectory = targetFile.getParentDirectory();
    targetDirectory.createDirectory();
    WorkFiles work (targetDirectory);

    if (! work.ready)
    {
        result.errorMessage = "Cannot create a work directory for DeepFilterNet3 in " + targetDirectory.getFullPathName();
        return result;
    }

    const auto inputRate = toWholeRate (input->sampleRate);
    const auto needsResampling = inputRate != config.modelSampleRate;
    auto fileToDenoise = inputFile;

    if (needsResampling)
    {
        juce::Logger::writeToLog ("[NoiseReducer/DF3] Input is " + juce::String (input->sampleRate) + "Hz, resampling to "
                                  + juce::String (config.modelSampleRate) + "Hz");

        juce::String whyNot;

        if (! resampleWav (inputFile, work.resampledInput, config.modelSampleRate, config.ffmpegPath,
                           input->holdsMoreThan16Bits, &whyNot))
        {
            result.errorMessage = "Failed to resample input to 48kHz for DeepFilterNet3" + whyNot;
            work.resampledInput.deleteFile();
            return result;
        }

        fileToDenoise = work.resampledInput;
    }

    const auto run = SubprocessRunner::run (buildDeepFilterCommand (config, fileToDenoise, work.outputDirectory),
                                            deepFilterTimeoutMs, {});

    if (needsResampling)
        work.resampledInput.deleteFile();

    if (! ranToCompletion (run))
    {
        result.errorMessage = "DeepFilterNet3 process failed (exit code " + juce::String (run.exitCode)
                              + "): " + describeFailedRun (run, deepFilterTimeoutMs, config.deepFilterPath);
        return result;
    }

    const auto output = findDeepFilterOutput (work.outputDirectory, fileToDenoise.getFileNameWithoutExtension(),
                                              inputFile, targetFile);

    if (! output.existsAsFile() || output.getSize() == 0)
    {
        result.errorMessage = "DeepFilterNet3 completed but output file not found or empty";
        return result;
    }

    if (! putAtTarget (output, targetFile, inputFile))
    {
        result.errorMessage = "Failed to move DF3 output to target path";
        return result;
    }

    // When the conversion back fails, the denoised audio stays at the model's rate.
    const auto convertedBack = needsResampling
                                && convertBackToInputRate (*input, targetFile, work.resampledBack, config.ffmpegPath);
    const auto expectedRate = needsResampling && ! convertedBack ? config.modelSampleRate : inputRate;
    const auto mismatch = describeMismatch (targetFile, *input, expectedRate);

    if (mismatch.isNotEmpty())
    {
        result.errorMessage = "DeepFilterNet3 output does not match its input: " + mismatch;
        setAsideRejectedOutput (targetFile, work.directory);
        return result;
    }

    // Audio left at the model's rate cannot take the input's length in frames.
    if (expectedRate == inputRate && ! fitToLength (targetFile, input->numFrames, work.fittedToLength))
    {
        result.errorMessage = "Failed to fit DF3 output to the length of its input";
        setAsideRejectedOutput (targetFile, work.directory);
        return result;
    }

    work.succeeded = true;
    result.success = true;
    result.outputFile = targetFile;
    return result;
}

bool NoiseReducer::resampleWav (const juce::File& inputFile, const juce::File& resampledFile,
                                int sampleRate, const juce::String& ffmpegPath, bool floatSamples, juce::String* whyNot)
{
    const juce::StringArray args (ffmpegPath, "-i", inputFile.getFullPathName(), "-ar", juce::String (sampleRate),
                                  "-acodec", floatSamples ? "pcm_f32le" : "pcm_s16le", "-y", resampledFile.getFullPathName());

    const auto run = SubprocessRunner::run (args, ffmpegTimeoutMs, {});

    if (whyNot != nullptr)
        *whyNot = isNotGiven (ffmpegPath) ? " (--ffmpeg-path not given)"
                : run.timedOut            ? " (FFmpeg " + describeTimeLimit (ffmpegTimeoutMs) + ")"
                                          : juce::String();

    return ranToCompletion (run) && resampledFile.existsAsFile() && resampledFile.getSize() > 0;
}

bool NoiseReducer::holdsMoreThan16Bits (const juce::AudioFormatReader& reader) noexcept
{
    constexpr unsigned int plainBitsPerSample = 16;
    return reader.bitsPerSample > plainBitsPerSample || reader.usesFloatingPointData;
}

std::unique_ptr<juce::AudioFormatReader> NoiseReducer::createReaderFor (const juce::File& file)
{
    // A walk over thousands of tiny chunks moves a few bytes at a time: buffered, each step
    // costs no system call.
    constexpr int walkBufferSize = 32768;

    juce::FileInputStream fileStream (file);

    if (! fileStream.openedOk())
        return {};

    juce::BufferedInputStream in (fileStream, walkBufferSize);

    // The formats are chosen by the file's extension, as JUCE's format manager chooses them.
    if (juce::WavAudioFormat().canHandleFile (file))
        return openWav (file, in);

    if (juce::AiffAudioFormat().canHandleFile (file))
        return openAiff (file, in);

    if (juce::FlacAudioFormat().canHandleFile (file))
        return openFlac (file, in);

    if (juce::OggVorbisAudioFormat().canHandleFile (file))
        return openOggVorbis (file, 0, in.getTotalLength());

    return {};
}

juce::File NoiseReducer::createOwnDirectory (const juce::File& parent, const juce::String& prefix)
{
    // A clash of two fresh ids means something is wrong; a few draws are plenty.
    constexpr int maxAttempts = 4;

    for (int attempt = 0; attempt < maxAttempts; ++attempt)
    {
        const auto candidate = parent.getChildFile (prefix + juce::Uuid().toString());

        if (::mkdir (candidate.getFullPathName().toRawUTF8(), 0777) == 0)
            return candidate;

        if (errno != EEXIST)
            break;
    }

    return {};
}
