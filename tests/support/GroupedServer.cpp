/*
 * Starts the server in its memory group, checking each precondition in turn and returning the
 * first one that is unmet.
 */
#include "support/GroupedServer.h"

#include "support/ServerStress.h"

std::string TGroupedServer::Start(int clientDescriptors)
{
    // An empty path means the group could not be made, and Why holds the reason.
    if (Group.Path.empty())
        return Group.Why;
    if (RaiseOwnDescriptorLimit() < static_cast<rlim_t>(clientDescriptors))
        return "the open-descriptor limit is below " + std::to_string(clientDescriptors);
    Server.WriteDataFile("index.html", IndexPage);
    TServerProcess::TOptions options;
    options.ControlGroup = Group.Path;
    const std::string whyNot = Server.Start(options);
    if (!whyNot.empty())
        return whyNot;
    // Both output streams go into the failure, so the server's own messages appear in the report.
    if (!Server.WaitUntilListening())
        return "failed: the server does not listen: " + Server.Output() + Server.ErrorOutput();
    return {};
}
