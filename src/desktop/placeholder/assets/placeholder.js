// Stand-in for the launcher page when shell/dist has not been built: asks for the
// project list once so the bridge can be seen working.
const handler = window.webkit?.messageHandlers?.reraduz;
if (handler) {
  handler.postMessage({ cmd: 'list_projects', args: {} }).then((reply) => {
    document.getElementById('status').textContent = 'Projects: ' + JSON.stringify(reply);
  });
}
