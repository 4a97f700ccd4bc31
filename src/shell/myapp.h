#pragma once

#include <QLocale>
#include <QUrl>

class AppContext;
class QQmlApplicationEngine;

// The root of the interface: the one page HospitalScreen in a window with an empty title, the
// toolkit's default light look and the one locale English (United States).
namespace MyApp {

QUrl rootUrl();
QLocale supportedLocale();
// Hands the root, with the model slot above it, to the engine.
void load(QQmlApplicationEngine &engine, AppContext *app);

} // namespace MyApp
