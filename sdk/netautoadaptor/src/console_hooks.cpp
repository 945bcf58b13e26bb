// The manager's console command hooks; no console is offered yet.
namespace Korvex {
namespace NetAutoAdaptor {

void registerConsoleCommand() {}
void unregisterConsoleCommand() {}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
