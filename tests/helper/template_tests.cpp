// The template's side of its protocol: a helper for each fork request,
// and an end at anything else.
#include "program/helpers/exec.h"
#include "shared/descriptor_passing.h"
#include "shared/full_io.h"
#include "shared/helper_protocol.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

// The real helper program as a template, asked for a helper with the fork
// request and then with another byte: it answers the first with a helper
// of the test's own (a child of the process that asked), and ends at the
// second without forking.
TEST(Template, ForksForTheForkRequestAndEndsAtAnythingElse)
{
	for (unsigned char request : {HELPER_FORK_REQUEST, (unsigned char)'G'}) {
		SCOPED_TRACE(request);
		int sock;
		pid_t tmpl = exec_helper_process(CRESTPACK_HELPER, nullptr, &sock);
		ASSERT_GT(tmpl, 0);
		int mode = HELPER_TEMPLATE_MODE;
		ASSERT_EQ(write_all(sock, &mode, sizeof mode), (ssize_t)sizeof mode);
		unsigned char ready[HELPER_READY_BYTES];
		ASSERT_EQ(read_ready_message(sock, ready), HELPER_READY_BYTES);
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		ASSERT_EQ(send_with_descriptors(sock, &request, 1, &sv[1], 1), 1);
		close(sv[1]);
		helper_fork_answer answer{};
		int answered = read_fork_answer(sock, &answer);
		if (request == HELPER_FORK_REQUEST) {
			ASSERT_EQ(answered, 1);
			ASSERT_GT(answer.pid, 0);
			EXPECT_EQ(answer.err, 0);
			// The helper is the test's child, not the template's.
			EXPECT_EQ(kill(answer.pid, SIGKILL), 0);
			EXPECT_EQ(waitpid(answer.pid, nullptr, 0), answer.pid);
			close(sock);
		} else {
			EXPECT_EQ(answered, 0);
			int status = -1;
			EXPECT_EQ(waitpid(tmpl, &status, 0), tmpl);
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
			tmpl = -1;
			// Nothing was forked: the helper's end of the socket is gone
			// with the template.
			char byte;
			EXPECT_EQ(read(sv[0], &byte, 1), 0);
			close(sock);
		}
		close(sv[0]);
		if (tmpl > 0) {
			kill(tmpl, SIGKILL);
			waitpid(tmpl, nullptr, 0);
		}
	}
}

} // namespace
