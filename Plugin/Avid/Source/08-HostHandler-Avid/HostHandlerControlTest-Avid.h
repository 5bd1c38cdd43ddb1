// A test fixture: a host handler with the editor's hardware control in hand, as after GetHwControl.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "08-HostHandler-Avid/Component-Avid.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "08-HostHandler-Avid/HostHandlerTestHost-Avid.h"
#include "08-HostHandler-Avid/HostHandlerTesting-Avid.h"
#include "ACF/ErrorHelper.h"
#include "HWSDK/IAudio_Stream.h"
#include "HWSDK/IHw_Control.h"
#include "HWSDK/IPlugin_Setup.h"
#include "HWSDK/IVideo_Stream.h"
#include "HWcommon/IHw_InstanceEnumeration.h"

namespace Tamsel::Testing {

class HostHandlerControlTest : public ::testing::Test {
 protected:
  // Makes the host handler, then takes the editor's steps: constructs the component the handler
  // registered, selects its instance and gets the control with its video and audio faces.
  void SetUp() override {
    hostHandler = CreateHostHandlerUp(host.Unknown(), host.SingletonManager(), handlerHub);
    ASSERT_EQ(host.Singletons().size(), 1u);
    IACFUnknown* component = std::get<2>(host.Singletons()[0]);
    ASSERT_EQ(component->QueryInterface(IID_IPlugin_Setup, setup.outVoidArg()), ACF_OK);
    ACFPtr<HWcommon::IHw_InstanceEnumeration> enumeration;
    ASSERT_EQ(component->QueryInterface(IID_IHw_InstanceEnumeration, enumeration.outVoidArg()), ACF_OK);
    ASSERT_EQ(setup->Construct(host.ErrLog()), ACF_OK);
    ACFPtr<HWcommon::IHw_Instance> instance;
    ASSERT_EQ(enumeration->GetHwInstance(0, instance.outArg()), ACF_OK);
    ASSERT_EQ(enumeration->SelectHwInstance(instance.get()), ACF_OK);
    ASSERT_EQ(setup->GetHwControl(control.outArg()), ACF_OK);
    ASSERT_EQ(control->QueryInterface(IID_IVideo_Stream, video.outVoidArg()), ACF_OK);
    ASSERT_EQ(control->QueryInterface(IID_IAudio_Stream, audio.outVoidArg()), ACF_OK);
  }

  // Lets go of everything as the editor does, then checks that the component is gone and every
  // object of the editor is back.
  void TearDown() override {
    video = nullptr;
    audio = nullptr;
    control = nullptr;
    if (!setup.isNull()) setup->Disconnect();
    setup = nullptr;
    hostHandler.reset();
    host.ReleaseSingletons();
    ReleaseErrorHelper();
    EXPECT_EQ(Avid::Component::GetSingletonInstanceQ(), nullptr);
    EXPECT_TRUE(host.AllReleasedButOwn()) << host.Describe();
  }

  TestHost host;
  RecordingHostHandlerDelegate hub;
  // The hub the handler reports to; a fixture with a hub of its own points it there before SetUp.
  HostHandlerDelegate* handlerHub = &hub;
  std::unique_ptr<HostHandler> hostHandler;
  ACFPtr<HWSDK::IPlugin_Setup> setup;
  ACFPtr<HWSDK::IHw_Control> control;
  ACFPtr<HWSDK::IVideo_Stream> video;
  ACFPtr<HWSDK::IAudio_Stream> audio;
};

}  // namespace Tamsel::Testing
