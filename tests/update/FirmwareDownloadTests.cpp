/*
 * Tests the firmware download against a local HTTP server, and against HTTPS with test
 * certificates. Each test configures the server's responses, runs
 * FirmwareUpdaterTestAccess::downloadFirmware through the FirmwareDownload fixture, and checks
 * three things: the returned flag, the bytes collected in the shared image, and the progress
 * reports. It also checks the requests the server recorded: their method, target and headers, and
 * which redirects were followed or refused. The fixture builds a new updater for each download,
 * but image and reports persist across downloads within a test, so a test that downloads more than
 * once must clear them itself.
 */
#include "FirmwareUpdaterTestAccess.h"
#include "support/LocalHttpServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
    using Response = LocalHttpServer::Response;
    using Framing = LocalHttpServer::Framing;

    // 16777216 bytes, the largest body the Bodies cases expect to be accepted; one byte more is
    // refused under every framing.
    constexpr size_t sixteenMiB = 16 * 1024 * 1024;
    const std::string firmwarePath { "/products/46/files/VelmirTW38.uf2.bin" };
    const juce::String downloadingText { "Downloading the firmware..." };

    // Fills a body whose bytes depend on their position, so a lost, repeated or reordered piece
    // shows up as a mismatch against a freshly built body of the same size.
    std::string bodyOfSize (size_t size)
    {
        std::string body (size, '\0');

        // i * 31 alone repeats every 256 bytes, so pieces shifted by a multiple of 256 would still
        // match; adding i >> 13 changes the pattern every 8192 bytes, e.g. byte 8192 gets 8192 *
        // 31 + 1.
        for (size_t i = 0; i < size; ++i)
            body[i] = (char) (i * 31 + (i >> 13));

        return body;
    }

    Response bodyResponse (size_t size, Framing framing)
    {
        auto response = Response::ok (bodyOfSize (size));
        response.framing = framing;
        return response;
    }

    std::string asString (const juce::MemoryBlock& block)
    {
        // Built from the pointer and size rather than as a C string, so the zero bytes in a body
        // are kept.
        return { static_cast<const char*> (block.getData()), block.getSize() };
    }

    /** A directory of test certificates made for this process, removed at the end. */
    struct TestCertificates
    {
        TestCertificates()
        {
            // Both paths are single-quoted for the shell; made is true only when the script exits
            // with status 0, and the TLS test asserts on it before using any certificate.
            const auto command = "bash '" VELMIR_TEST_SUPPORT_DIR "/make-test-certificates.sh' '"
                               + directory.getFullPathName() + "'";
            made = std::system (command.toRawUTF8()) == 0;
        }

        ~TestCertificates()
        {
            // Removes the certificates even when the test fails, since the directory lives outside
            // the test's own files.
            directory.deleteRecursively (false);
        }

        LocalHttpServer::TlsIdentity identity (const juce::String& name) const
        {
            // Pairs the certificate and key that the script wrote under the same name, e.g.
            // server.pem and server.key.
            return { directory.getChildFile (name + ".pem").getFullPathName().toStdString(),
                     directory.getChildFile (name + ".key").getFullPathName().toStdString() };
        }

        // A name of its own: CTest runs the test programs side by side.
        const juce::File directory { juce::File::createTempFile ("velmir-certificates") };
        // Stays false when the script fails, so a missing toolchain shows up as a failed assertion
        // instead of an unexplained TLS error.
        bool made = false;
    };
}

//==============================================================================
class FirmwareDownload : public testing::Test
{
protected:
    // Builds a new updater on each call, so settings from an earlier download never carry over;
    // image is not cleared here, so a test that downloads twice resets it itself.
    bool downloadFrom (const juce::String& address)
    {
        UpdaterSettings settings;
        settings.firmwareAddress = address;

        // The first callback records every report in order and then calls the afterReport hook,
        // which lets a test act between pieces; the second callback is ignored.
        updater = std::make_unique<FirmwareUpdater> ([this] (const juce::String& message, double progress)
                                                     {
                                                         reports.emplace_back (message, progress);

                                                         if (afterReport != nullptr)
                                                             afterReport (progress);
                                                     },
                                                     [] (bool, const juce::String&) {},
                                                     settings);

        return FirmwareUpdaterTestAccess::downloadFirmware (*updater, image);
    }

    bool download()
    {
        return downloadFrom (server.addressOf (firmwarePath));
    }

    // Drops the messages and keeps only the progress numbers, the form the expectations compare
    // against.
    std::vector<double> progressValues() const
    {
        std::vector<double> values;

        for (const auto& report : reports)
            values.push_back (report.second);

        return values;
    }

    std::vector<std::string> requestedTargets (const LocalHttpServer& from) const
    {
        std::vector<std::string> targets;

        for (const auto& request : from.getRequests())
            targets.push_back (request.target);

        return targets;
    }

    LocalHttpServer server;
    juce::MemoryBlock image;
    std::vector<std::pair<juce::String, double>> reports;
    // Optional hook called after each report is recorded; the stop test uses it to ask the updater
    // to exit in the middle of the body.
    std::function<void (double)> afterReport;
    // Kept as a member so the afterReport hook can reach the running updater.
    std::unique_ptr<FirmwareUpdater> updater;
};

//==============================================================================
TEST_F (FirmwareDownload, AnnouncedLengthGivesAFractionAfterEveryPiece)
{
    server.respondAlways (bodyResponse (20480, Framing::contentLength));

    EXPECT_TRUE (download());

    EXPECT_EQ (asString (image), bodyOfSize (20480));
    // With 8192-byte pieces and a 20480-byte body: -1.0 comes before any data, then 8192/20480 =
    // 0.4, 16384/20480 = 0.8 and 20480/20480 = 1.0.
    EXPECT_EQ (progressValues(), (std::vector<double> { -1.0, 0.4, 0.8, 1.0 }));

    for (const auto& report : reports)
        EXPECT_EQ (report.first, downloadingText);
}

TEST_F (FirmwareDownload, AsksForTheFirmwareWithAPlainGetThatBypassesCaches)
{
    server.respondAlways (bodyResponse (512, Framing::contentLength));

    ASSERT_TRUE (download());

    const auto requests = server.getRequests();
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].method, "GET");
    EXPECT_EQ (requests[0].target, firmwarePath);
    EXPECT_EQ (requests[0].header ("Cache-Control"), std::optional<std::string> ("no-cache"));
    // A GET carries no body, so no Content-Length should be sent with the request.
    EXPECT_EQ (requests[0].header ("Content-Length"), std::nullopt);
}

class FirmwareDownloadWithoutLength : public FirmwareDownload,
                                      public testing::WithParamInterface<Framing> {};

TEST_P (FirmwareDownloadWithoutLength, AcceptsTheBodyWithNoFractionReported)
{
    server.respondAlways (bodyResponse (20480, GetParam()));

    EXPECT_TRUE (download());

    EXPECT_EQ (asString (image), bodyOfSize (20480));
    // With no announced length there is no total to divide by, so only the opening -1.0 report
    // appears.
    EXPECT_EQ (progressValues(), (std::vector<double> { -1.0 }));
}

INSTANTIATE_TEST_SUITE_P (Framings, FirmwareDownloadWithoutLength,
                          testing::Values (Framing::closeDelimited, Framing::chunked));

TEST_F (FirmwareDownload, AnnouncedLengthZeroWithEmptyBodyIsAcceptedAndThenFailsTheImageCheck)
{
    // An empty ok response announces a length of zero; the download succeeds with nothing to
    // report after -1.0, and the empty image is rejected later by isValidFirmware.
    server.respondAlways (Response::ok ({}));

    EXPECT_TRUE (download());

    EXPECT_EQ (image.getSize(), 0u);
    EXPECT_EQ (progressValues(), (std::vector<double> { -1.0 }));
    EXPECT_FALSE (FirmwareUpdater::isValidFirmware (image));
}

//==============================================================================
class FirmwareDownloadStatus : public FirmwareDownload,
                               public testing::WithParamInterface<int> {};

TEST_P (FirmwareDownloadStatus, OnlyStatus200Counts)
{
    // A 204 response may not carry a body, so it is sent with none; every other status gets a
    // 1024-byte body that must not be taken as the image.
    server.respondAlways (Response::withStatus (GetParam(), GetParam() == 204 ? std::string() : bodyOfSize (1024)));

    EXPECT_FALSE (download());
    EXPECT_EQ (progressValues(), (std::vector<double> { -1.0 }));
}

// 301 and 302 come without a Location here, so there is nowhere to go.
INSTANTIATE_TEST_SUITE_P (Statuses, FirmwareDownloadStatus,
                          testing::Values (201, 203, 204, 206, 301, 302, 304, 404, 500));

//==============================================================================
struct BodyCase
{
    const char* name;
    // A factory rather than a prepared response, so the 16 MiB and 32 MiB bodies are built only
    // when their own case runs.
    std::function<Response()> response;
    bool accepted;
};

// Names the case in failure messages instead of dumping its bytes.
static void PrintTo (const BodyCase& testCase, std::ostream* stream)  { *stream << testCase.name; }

class FirmwareDownloadBody : public FirmwareDownload,
                             public testing::WithParamInterface<BodyCase> {};

TEST_P (FirmwareDownloadBody, IsJudgedByItsLengthAndTheSizeLimit)
{
    server.respondAlways (GetParam().response());

    EXPECT_EQ (download(), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P (Bodies, FirmwareDownloadBody, testing::Values (
    BodyCase { "CutShort", []
               {
                   auto response = bodyResponse (10000, Framing::contentLength);
                   // Announces 20480 bytes but sends 10000 before the connection ends, so the
                   // download must fail instead of keeping a partial image.
                   response.announcedLength = 20480;
                   return response;
               }, false },
    BodyCase { "ChunkedCutShort", []
               {
                   auto response = bodyResponse (20480, Framing::chunked);
                   // Sends all the data but leaves out the chunk that ends the body, so the body
                   // never properly ends.
                   response.endChunkedBody = false;
                   return response;
               }, false },
    BodyCase { "ExactlySixteenMiB",                 [] { return bodyResponse (sixteenMiB, Framing::contentLength); }, true },
    BodyCase { "OneByteOverSixteenMiB",             [] { return bodyResponse (sixteenMiB + 1, Framing::contentLength); }, false },
    BodyCase { "ExactlySixteenMiBWithoutLength",    [] { return bodyResponse (sixteenMiB, Framing::closeDelimited); }, true },
    BodyCase { "OneByteOverSixteenMiBWithoutLength",[] { return bodyResponse (sixteenMiB + 1, Framing::closeDelimited); }, false },
    BodyCase { "OneByteOverSixteenMiBChunked",      [] { return bodyResponse (sixteenMiB + 1, Framing::chunked); }, false }),
    [] (const testing::TestParamInfo<BodyCase>& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
// The image's storage is sized from the announced length or grows as the body arrives: either
// way the image holds the body's bytes in order, and nothing else.
class FirmwareDownloadFraming : public FirmwareDownload,
                                public testing::WithParamInterface<Framing> {};

TEST_P (FirmwareDownloadFraming, GivesTheBodyByteForByte)
{
    // 600 * 1024 = 614400 = 75 pieces of 8192, plus a final piece of 123 bytes, enough for the
    // storage to grow several times when no length is given.
    constexpr size_t severalGrowthsAndAPartPiece = 600 * 1024 + 123;
    server.respondAlways (bodyResponse (severalGrowthsAndAPartPiece, GetParam()));

    ASSERT_TRUE (download());

    EXPECT_EQ (asString (image), bodyOfSize (severalGrowthsAndAPartPiece));
}

// Gives each instance a readable suffix instead of the parameter's index.
static std::string nameOfFraming (const testing::TestParamInfo<Framing>& testInfo)
{
    switch (testInfo.param)
    {
        case Framing::contentLength:  return "ContentLength";
        case Framing::closeDelimited: return "CloseDelimited";
        case Framing::chunked:        return "Chunked";
    }

    // Reached only for a value outside the three enumerators, because the switch returns for each
    // of them.
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P (Framings, FirmwareDownloadFraming,
                          testing::Values (Framing::contentLength, Framing::closeDelimited, Framing::chunked),
                          nameOfFraming);

// A body longer than its Content-Length cannot be seen as such: HTTP ends the body at the
// announced length, and the client drops whatever follows on the connection. So the
// announced bytes are the image, which the image check then judges.
TEST_F (FirmwareDownload, BytesBeyondTheAnnouncedLengthNeverReachTheImage)
{
    auto response = bodyResponse (20480, Framing::contentLength);
    // The server sends 20480 bytes but announces 10000; only the first 10000 may end up in the
    // image.
    response.announcedLength = 10000;
    server.respondAlways (response);

    EXPECT_TRUE (download());

    EXPECT_EQ (asString (image), bodyOfSize (20480).substr (0, 10000));
}

TEST_F (FirmwareDownload, StopsReadingAsSoonAsTheLimitIsPassed)
{
    // The server would send 32 MiB; the reader has to stop soon after passing 16 MiB instead of
    // taking the whole body.
    server.respondAlways (bodyResponse (2 * sixteenMiB, Framing::contentLength));

    EXPECT_FALSE (download());

    // The piece that passed the limit was the last one read, and was not reported.
    EXPECT_EQ (image.getSize(), sixteenMiB + 8192);
    // The last piece reported is the one that reached exactly 16 MiB, which is 16 MiB of 32 MiB,
    // so 0.5.
    EXPECT_EQ (progressValues().back(), 0.5);
}

TEST_F (FirmwareDownload, AStopRequestBetweenPiecesEndsItWithoutAFinalReport)
{
    server.respondAlways (bodyResponse (20480, Framing::contentLength));
    afterReport = [this] (double progress)
    {
        // Skips the opening -1.0, so the stop is requested right after the first real fraction,
        // 0.4, and 0.8 and 1.0 never appear.
        if (progress > 0.0)
            updater->signalThreadShouldExit();
    };

    EXPECT_FALSE (download());

    EXPECT_EQ (progressValues(), (std::vector<double> { -1.0, 0.4 }));
}

TEST_F (FirmwareDownload, NoServerListeningFails)
{
    // Takes the port of a server that is destroyed before the download starts, so nothing is
    // listening on that port.
    const auto closedPort = [] { LocalHttpServer gone; return gone.getPort(); }();

    EXPECT_FALSE (downloadFrom ("http://127.0.0.1:" + juce::String (closedPort) + firmwarePath));
}

//==============================================================================
class FirmwareDownloadRedirect : public FirmwareDownload,
                                 public testing::WithParamInterface<int> {};

TEST_P (FirmwareDownloadRedirect, IsFollowedWithTheSameRequest)
{
    server.setHandler ([] (const LocalHttpServer::Request& request)
                       {
                           // The relative location is resolved against /moved/, and .. moves up to
                           // the root, giving /files/current.bin as the second target.
                           if (request.target == "/moved/VelmirTW38.uf2.bin")
                               return Response::redirect ("../files/current.bin", GetParam());

                           return Response::ok (bodyOfSize (4096));
                       });

    EXPECT_TRUE (downloadFrom (server.addressOf ("/moved/VelmirTW38.uf2.bin")));

    EXPECT_EQ (asString (image), bodyOfSize (4096));
    const auto requests = server.getRequests();
    ASSERT_EQ (requests.size(), 2u);
    EXPECT_EQ (requests[1].target, "/files/current.bin");

    for (const auto& request : requests)
    {
        EXPECT_EQ (request.method, "GET");
        EXPECT_EQ (request.header ("Cache-Control"), std::optional<std::string> ("no-cache"));
    }
}

INSTANTIATE_TEST_SUITE_P (Statuses, FirmwareDownloadRedirect, testing::Values (301, 302, 303, 307, 308));

// Storage services sign their addresses: the query must reach the server byte for byte, with
// its '+', its escapes, a parameter without a value and one with an empty value.
TEST_F (FirmwareDownload, ARedirectIsRequestedExactlyAsItsLocationNamesIt)
{
    // The query is kept byte for byte as written; any re-encoding by the client changes the target
    // and receives the 403 below.
    const std::string signedTarget { "/dl/VelmirTW38.uf2.bin?X-Amz-Credential=AKIA%2F20261213%2Fauto&sig=a+b/c~d&flag&empty=" };

    // The same target three ways: as an absolute path, as a relative path whose three .. steps
    // climb from /products/46/files/ to the root, and as a full address.
    for (const auto& location : { signedTarget, "../../.." + signedTarget,
                                  server.addressOf (signedTarget) })
    {
        SCOPED_TRACE (location);
        // Requests and the image are cleared for each location, because the server and the fixture
        // persist across iterations.
        server.clearRequests();
        server.setHandler ([&] (const LocalHttpServer::Request& request)
                           {
                               if (request.target == firmwarePath)
                                   return Response::redirect (location);

                               if (request.target == signedTarget)
                                   return Response::ok (bodyOfSize (4096));

                               return Response::withStatus (403, "signature does not match");
                           });

        image.reset();
        EXPECT_TRUE (downloadFrom (server.addressOf (firmwarePath)));

        EXPECT_EQ (requestedTargets (server), (std::vector<std::string> { firmwarePath, signedTarget }));
    }
}

// Hop n redirects to hop n + 1; the hop named last answers with the body.
static LocalHttpServer::Handler redirectChain (int redirects)
{
    return [redirects] (const LocalHttpServer::Request& request)
    {
        // Reads the hop number after /hop, e.g. 3 from /hop3; every target this handler receives
        // has that form.
        const auto hop = std::stoi (request.target.substr (std::string ("/hop").size()));

        // redirectChain (5) sends /hop0 through /hop4 on to the next hop and answers /hop5 with
        // the body, which makes five redirects.
        if (hop < redirects)
            return Response::redirect ("/hop" + std::to_string (hop + 1));

        return Response::ok (bodyOfSize (1024));
    };
}

TEST_F (FirmwareDownload, FollowsFiveRedirects)
{
    server.setHandler (redirectChain (5));

    EXPECT_TRUE (downloadFrom (server.addressOf ("/hop0")));

    EXPECT_EQ (requestedTargets (server), (std::vector<std::string> { "/hop0", "/hop1", "/hop2", "/hop3", "/hop4", "/hop5" }));
}

TEST_F (FirmwareDownload, RefusesASixthRedirectWithoutRequestingIt)
{
    server.setHandler (redirectChain (6));

    EXPECT_FALSE (downloadFrom (server.addressOf ("/hop0")));

    // /hop5 answers with a sixth redirect; its target /hop6 must never be requested.
    EXPECT_EQ (requestedTargets (server), (std::vector<std::string> { "/hop0", "/hop1", "/hop2", "/hop3", "/hop4", "/hop5" }));
}

class FirmwareDownloadForeignScheme : public FirmwareDownload,
                                      public testing::WithParamInterface<const char*> {};

// A local file holds a perfectly good body: following the redirect would succeed.
TEST_P (FirmwareDownloadForeignScheme, RedirectIsRefusedAndNothingIsRead)
{
    juce::TemporaryFile localFile;
    ASSERT_TRUE (localFile.getFile().replaceWithText ("a local file"));
    // $FILE and $PORT are replaced so that each location points at something that really exists
    // and would answer.
    const auto location = juce::String (GetParam()).replace ("$FILE", localFile.getFile().getFullPathName())
                                                   .replace ("$PORT", juce::String (server.getPort()));

    server.setHandler ([location] (const LocalHttpServer::Request&) { return Response::redirect (location.toStdString()); });

    EXPECT_FALSE (download());

    EXPECT_EQ (image.getSize(), 0u);
    // Only the first request reached the server, so the refused location was never opened.
    EXPECT_EQ (server.getRequests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P (Schemes, FirmwareDownloadForeignScheme,
                          testing::Values ("file://$FILE", "ftp://127.0.0.1:$PORT/x", "dict://127.0.0.1:$PORT/x"));

TEST_F (FirmwareDownload, AFirstAddressThatIsNotHttpIsNeverOpened)
{
    juce::TemporaryFile localFile;
    ASSERT_TRUE (localFile.getFile().replaceWithText ("a local file"));

    // Refused before anything is opened, even though the file is readable.
    EXPECT_FALSE (downloadFrom ("file://" + localFile.getFile().getFullPathName()));
    EXPECT_EQ (image.getSize(), 0u);
}

//==============================================================================
// The machine's CA bundle does not trust the tests' authority.
TEST_F (FirmwareDownload, AServerWithAnUntrustedCertificateGetsNoRequest)
{
    const TestCertificates certificates;
    // Without the script's certificates the test could not tell refused trust apart from a missing
    // file.
    ASSERT_TRUE (certificates.made);

    LocalHttpServer tlsServer (certificates.identity ("server"));
    tlsServer.respondAlways (bodyResponse (1024, Framing::contentLength));

    EXPECT_FALSE (downloadFrom (tlsServer.addressOf (firmwarePath)));

    EXPECT_EQ (image.getSize(), 0u);
    // The connection is refused during the TLS handshake, so the server records no request at all.
    EXPECT_TRUE (tlsServer.getRequests().empty());
}

//==============================================================================
/*  HTTPS through the product's code, with the tests' authority trusted. These run on their
    own through support/run-with-test-ca.sh, which puts the authority into the CA bundle
    inside a private mount namespace and names the certificates in VELMIR_TEST_TLS_DIR.
*/
class TrustedTlsDownload : public FirmwareDownload
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp also stops the test body, so identity below never sees the variable
        // unset.
        if (std::getenv ("VELMIR_TEST_TLS_DIR") == nullptr)
            GTEST_SKIP() << "run through support/run-with-test-ca.sh";
    }

    static LocalHttpServer::TlsIdentity identity (const std::string& name)
    {
        const std::string directory = std::getenv ("VELMIR_TEST_TLS_DIR");
        return { directory + "/" + name + ".pem", directory + "/" + name + ".key" };
    }
};

TEST_F (TrustedTlsDownload, DownloadsFromATrustedServer)
{
    LocalHttpServer tlsServer (identity ("server"));
    tlsServer.respondAlways (bodyResponse (20480, Framing::contentLength));

    EXPECT_TRUE (downloadFrom (tlsServer.addressOf (firmwarePath)));

    EXPECT_EQ (asString (image), bodyOfSize (20480));
    // Same fractions as over plain HTTP: TLS does not change how the pieces are counted.
    EXPECT_EQ (progressValues(), (std::vector<double> { -1.0, 0.4, 0.8, 1.0 }));
}

TEST_F (TrustedTlsDownload, FollowsARedirectToAnotherHttpsAddress)
{
    LocalHttpServer tlsServer (identity ("server"));
    tlsServer.setHandler ([] (const LocalHttpServer::Request& request)
                          {
                              if (request.target == firmwarePath)
                                  return Response::redirect ("/mirror/VelmirTW38.uf2.bin");

                              return Response::ok (bodyOfSize (4096));
                          });

    EXPECT_TRUE (downloadFrom (tlsServer.addressOf (firmwarePath)));

    EXPECT_EQ (asString (image), bodyOfSize (4096));
    EXPECT_EQ (requestedTargets (tlsServer), (std::vector<std::string> { firmwarePath, "/mirror/VelmirTW38.uf2.bin" }));
}

TEST_F (TrustedTlsDownload, RefusesARedirectToPlainHttp)
{
    server.respondAlways (bodyResponse (4096, Framing::contentLength));
    LocalHttpServer tlsServer (identity ("server"));
    // Redirects from HTTPS to the plain server's address, which would return a valid body if it
    // were followed.
    tlsServer.respondAlways (Response::redirect (server.addressOf (firmwarePath)));

    EXPECT_FALSE (downloadFrom (tlsServer.addressOf (firmwarePath)));

    EXPECT_EQ (tlsServer.getRequests().size(), 1u);
    // Neither the request to the plain server nor any of its body may happen.
    EXPECT_TRUE (server.getRequests().empty());
    EXPECT_EQ (image.getSize(), 0u);
}

TEST_F (TrustedTlsDownload, RefusesACertificateForAnotherHost)
{
    // This certificate is signed by the trusted test authority but names another host, so only the
    // name check can reject it.
    LocalHttpServer tlsServer (identity ("wrong-host"));
    tlsServer.respondAlways (bodyResponse (1024, Framing::contentLength));

    EXPECT_FALSE (downloadFrom (tlsServer.addressOf (firmwarePath)));

    EXPECT_TRUE (tlsServer.getRequests().empty());
}
